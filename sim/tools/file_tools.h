#pragma once
// The machine's file tools: cp, mv, rm, chmod, chown and touch as the system calls
// them, with machine paths. Each stand-in turns its path operands into host paths
// under the machine root, refuses a path that leaves the root (a ".." component, a
// relative path, or a link that leads outside), and then lets the host's own tool of
// that name do the work, with the same options.
//
// chown run by a process that is not root cannot give files away: it then records
// the owner the machine would give them, one line "owner<TAB>machine path[<TAB>-R]"
// in <root>/var/db/owners (kOwnerRecord), and succeeds.

#include "sim/tools/tool_support.h"

namespace sim::tools {

inline constexpr char kOwnerRecord[] = "/var/db/owners";

// The tool is chosen by the last path component of argv[0].
int FileTool(const ToolCall& call);

}  // namespace sim::tools
