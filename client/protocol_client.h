#pragma once
// A client of MirovaneTool's application protocol: starts the tool with -b as the
// application does, writes requests (a 12-byte header and a payload) and reads the
// replies of the commands that have one, each within a bounded time. The list reply
// is taken apart into its records with every count checked against the bytes.
//
// Used by one thread at a time. The tool is killed and reaped if it is still running
// when the client goes.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/authority.h"
#include "tool/model/app_records.h"

namespace client {

// A list reply, taken apart.
struct DiskVolumeList {
  DiskVolumeListHeaderRec header{};
  std::vector<DiskRec> disks;
  std::vector<VolumeRec> volumes;
  std::vector<ConnectionRec> diskConnections;
  std::vector<ConnectionRec> volumeConnections;
  std::vector<MirovaneEventRec> events;
};

// Parses a whole list reply. False when the bytes are not exactly what the header
// announces (too short, too long, counts that do not add up).
bool ParseDiskVolumeList(const std::string& bytes, DiskVolumeList* out);

// Whether the tool answers `command` with a reply (length and bytes).
bool CommandHasReply(uint32_t command);

struct ToolOptions {
  std::string toolPath;                       // host path of MirovaneTool
  std::string workingDirectory;               // the tool's folder, when not empty
  std::map<std::string, std::string> environment;  // added to the client's own
  std::vector<std::string> extraArguments;    // after -b
};

class ProtocolClient {
 public:
  ProtocolClient() = default;
  ~ProtocolClient();
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  // Starts the tool; false (with error() set) when it could not be started.
  bool Start(const ToolOptions& options);
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // Sends one request and, for a command with a reply, reads it into *reply. False
  // (error() set) when the tool cannot be written to, or its reply did not come
  // whole within `timeoutSeconds`.
  bool Request(uint32_t command, const std::string& payload, uint32_t replyCapacity,
               std::string* reply, double timeoutSeconds = 60);
  // Writes `bytes` as they are (headers and payloads of the caller's making), for
  // tests of what the tool does with hostile framing; reads nothing.
  bool RequestRaw(const std::string& bytes);
  // A disk or volume command: its reply word (and the whole reply in *reply), or
  // nullopt when no reply came.
  std::optional<int32_t> Command(ApplicationCommandID command, const std::string& params,
                                 uint32_t replyCapacity = 4, std::string* reply = nullptr);
  // The same, with an authorisation form before the parameters.
  std::optional<int32_t> AuthorizedCommand(ApplicationCommandID command,
                                           const platform::AuthorizationExternalForm& form,
                                           const std::string& params, uint32_t replyCapacity = 4,
                                           std::string* reply = nullptr);
  // The list, asking twice when the first answer is the header alone.
  bool GetList(DiskVolumeList* list, uint32_t firstCapacity = 24);
  bool SetPathname(const std::string& folder);
  bool StartSpot();
  // Sends the quit command, closes the tool's input and waits for it: its exit
  // status, or -1 when it did not exit normally in time.
  int Quit(double timeoutSeconds = 60);
  // Closes the input without a quit command and waits.
  int CloseAndWait(double timeoutSeconds = 60);
  // What the tool wrote on standard error so far (read without blocking).
  std::string TakeErrorOutput();

 private:
  bool WriteAll(const std::string& bytes);
  bool ReadExactly(size_t n, std::string* out, double timeoutSeconds);
  int WaitForExit(double timeoutSeconds);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::string error_;
};

// Byte strings of records, for building payloads.
template <typename T>
std::string Bytes(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}
std::string RefBytes(const DriverObjectRef& ref);

}  // namespace client
