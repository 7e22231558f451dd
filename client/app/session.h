#pragma once
// One session with MirovaneTool: the tool started from its folder with -b as the
// application starts it, its watcher started, the lists followed, and the commands
// sent with the administrator's authorisation when one was obtained.
//
// Waiting for an operation lists every quarter second (real time) and shows its
// progress through a ProgressView until the operation's objects are idle again;
// its outcome is the first error event of the command for those objects.
//
// Used by one thread at a time.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/app/disk_names.h"
#include "client/app/list_state.h"
#include "client/app/progress.h"
#include "client/protocol_client.h"
#include "platform/authority.h"
#include "platform/host.h"

namespace mirovane_client {

struct SessionOptions {
  std::string toolFolder;        // holds MirovaneTool, MirovaneSpot, MirovaneAction
  double waitSeconds = 3600;     // the longest an operation is waited for
};

// What an operation came to: 0 when it succeeded, else the code that says why.
struct Outcome {
  int32_t code = 0;
  std::string text;  // the words for people, "" on success
};

class Session {
 public:
  Session(platform::Host& host, SessionOptions options) : host_(host), names_(host), options_(std::move(options)) {}
  ~Session();

  // Starts the tool and its watcher and waits (bounded) until the tool lists every
  // disk the registry holds, each read. False with error() set.
  bool Start();
  const std::string& error() const { return error_; }

  // Asks the machine's authority for the administrator right as `user`. False (and
  // a zero form, which the tool refuses) when the user is not an administrator or
  // the password is wrong.
  bool Authenticate(const std::string& user, const std::string& password);
  bool authenticated() const { return authenticated_; }

  // Lists once; false with error() set when the tool did not answer.
  bool Refresh();
  const ListState& list() const { return list_; }
  DiskNames& names() { return names_; }

  // A disk or volume by the name a person gives; nullopt with error() set.
  std::optional<DriverObjectRef> Disk(const std::string& name);
  std::optional<DriverObjectRef> Volume(const std::string& name);

  // Sends a disk or volume command (with the authorisation first when `authorised`);
  // the reply word, or nullopt with error() set when the tool did not answer.
  std::optional<int32_t> Send(ApplicationCommandID command, bool authorised, const std::string& params,
                              uint32_t replyCapacity = 4, std::string* reply = nullptr);
  client::ProtocolClient& tool() { return tool_; }
  const platform::AuthorizationExternalForm& form() const { return form_; }

  // Lists until `done` holds for the latest list, showing the progress of
  // `watched` objects; the first error event of `command` about any of them (or of
  // `related`) decides the outcome. `done` sees the list state.
  Outcome WaitFor(ApplicationCommandID command, const std::vector<DriverObjectRef>& watched,
                  const std::function<bool(const ListState&)>& done, ProgressView& progress,
                  const std::vector<DriverObjectRef>& related = {});
  // Index of the next event (events before it belong to earlier operations).
  size_t EventMark() const { return list_.events().size(); }

 private:
  bool ToolListsEveryDisk() const;

  platform::Host& host_;
  DiskNames names_;
  SessionOptions options_;
  client::ProtocolClient tool_;
  ListState list_;
  std::vector<DriverObjectRef> named_refs_;  // the disks listed when names_ was read
  platform::AuthorizationExternalForm form_{};
  bool authenticated_ = false;
  bool started_ = false;
  std::string error_;
};

}  // namespace mirovane_client
