#pragma once
// The driver's commands at the console ("dr" followed directly by a subcommand) and
// in the application protocol (commands 20-27): parsing, the driver interface call and
// the answer. The tool object hands in its driver interface, its own folder (where
// the bundle to install lies) and, for the protocol, its authorisation check.
//
// Main thread only (the loops' thread); the driver interface is the tool's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "framework/mac_types.h"
#include "platform/authority.h"
#include "tool/driver/driver_interface.h"

// Where the console's "install" puts the driver: the running system, as the
// application's command 20 does.
inline constexpr char kConsoleInstallTarget[] = "/";

// A driver subcommand of the console. `lower` is the lower-cased line (`len` bytes);
// `pos` is where the subcommand starts, directly after the group word. Answers are
// appended to *output. "install" first takes one more line through `readLine` (its
// content is not used). 0, -50 for an unknown subcommand or text after it (and a
// version text that does not parse), or the status of the operation.
OSErr HandleConsoleDriverCommand(TDriverInterface& driver, const char* toolFolder,
                                 const char* lower, size_t len, size_t pos,
                                 const std::function<void()>& readLine, std::string* output);

// Whether `command` is one of the driver's protocol commands (20-27).
bool IsDriverProtocolCommand(uint32_t command);

using AuthorizeFunction = std::function<bool(const platform::AuthorizationExternalForm&)>;

// Executes protocol command `command` (20-27) with its payload. *reply receives the
// reply bytes, empty for commands without a reply; fixed replies are filled with
// zeros before the operation runs, so a failing operation still sends them. The
// result decides whether the exchange goes on: 0, -50 for a payload too short for
// its record, or the status of an operation whose failure ends the exchange (21-26).
OSErr ExecuteDriverProtocolCommand(TDriverInterface& driver, const char* toolFolder,
                                   const AuthorizeFunction& authorize, uint32_t command,
                                   const uint8_t* payload, uint32_t payloadSize,
                                   std::string* reply);
