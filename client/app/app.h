#pragma once
// The mirovane command line: parses the verb and its arguments, starts a session
// with the tool, obtains the administrator right for verbs that change something,
// and runs the verb. The exit status: 0 success, 1 the operation failed or was
// refused, 2 usage errors or a tool that cannot be reached.

#include <cstdio>

#include "platform/host.h"

namespace mirovane_client {

// `toolFolder` is where MirovaneTool and its programs lie unless --tool-folder or
// MIROVANE_TOOL_FOLDER says otherwise.
int RunClient(int argc, const char* const* argv, platform::Host& host, const char* toolFolder, std::FILE* out,
              std::FILE* err);

}  // namespace mirovane_client
