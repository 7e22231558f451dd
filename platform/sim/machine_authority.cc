/*
 * Implements the Authority interface by asking the machine's daemon, over the MachineConnection it
 * is given, to issue and check authorization forms. HoldsRight and CopyPrivilegedReference both
 * send kAuthCheck and read different reply fields; CreateAuthorization sends kAuthCreate and
 * copies the issued form back. ExecuteWithPrivileges checks the administrator right first, then
 * spawns the program as an ordinary child fed through a pipe.
 */
#include "platform/sim/machine_authority.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/child_process.h"
#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"

namespace platform {

// Any transport error or nonzero reply status counts as not holding the right, as does a reply
// without "holds".
bool MachineAuthority::HoldsRight(const AuthorizationExternalForm& form, std::string_view right,
                                  std::string_view value) {
  PropertyDictionary reply;
  if (connection_.Call(machine::MakeRequest(machine::kAuthCheck,
                                            {{"form", Property::Data(form.data(), form.size())},
                                             {"right", Property::String(right)},
                                             {"value", Property::String(value)}}),
                       &reply) != 0) {
    return false;
  }
  return wire::GetBoolean(reply, "holds").value_or(false);
}

int MachineAuthority::ExecuteWithPrivileges(const AuthorizationExternalForm& form,
                                            const std::string& path,
                                            const std::vector<std::string>& args, pid_t* pid,
                                            int* stdin_fd) {
  // The right checked is kRightAdmin, with the program's path as its value.
  if (!HoldsRight(form, kRightAdmin, path)) return EPERM;
  int fds[2];
  // The pipe is made close-on-exec; its read end becomes the child's standard input.
  if (int error = MakePipe(fds); error != 0) return error;
  ChildSpec spec;
  spec.path = path;
  spec.argv.push_back(path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_fd = fds[0];
  const pid_t child = SpawnChild(spec);
  // When the spawn fails, errno is saved before close can change it, and both ends are closed so
  // nothing leaks.
  if (child < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return error;
  }
  ::close(fds[0]);
  *pid = child;
  *stdin_fd = fds[1];
  return 0;
}

int MachineAuthority::CopyPrivilegedReference(AuthorizationExternalForm* form) {
  size_t got = 0;
  // A short read is continued and EINTR is retried; end of input or any other error before the
  // whole form has arrived gives EIO.
  while (got < form->size()) {
    ssize_t n = ::read(STDIN_FILENO, form->data() + got, form->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EIO;
    got += static_cast<size_t>(n);
  }
  PropertyDictionary reply;
  // The empty right asks only whether the daemon knows the form; the reply's "known" decides.
  if (connection_.Call(machine::MakeRequest(machine::kAuthCheck,
                                            {{"form", Property::Data(form->data(), form->size())},
                                             {"right", Property::String("")}}),
                       &reply) != 0) {
    return EPERM;
  }
  return wire::GetBoolean(reply, "known").value_or(false) ? 0 : EPERM;
}

int MachineAuthority::CreateAuthorization(std::string_view user, std::string_view password,
                                          const std::vector<std::string>& rights,
                                          AuthorizationExternalForm* form) {
  // Checked before anything is sent to the daemon.
  if (!IsWellFormedAuthorizationRequest(user, password, rights)) return kAuthorizationInvalidSet;
  PropertyArray list;
  for (const std::string& right : rights) list.push_back(Property::String(right));
  PropertyDictionary reply;
  const int status = connection_.Call(
      machine::MakeRequest(machine::kAuthCreate, {{"user", Property::String(user)},
                                                  {"password", Property::String(password)},
                                                  {"rights", Property::Array(std::move(list))}}),
      &reply);
  // A refusal comes in a reply; a transport error leaves the reply empty.
  if (status == EACCES && !reply.empty()) return kAuthorizationDenied;
  // Like EACCES, EINVAL is a refusal only when a reply came back; an empty reply means a transport
  // failure, and its code is passed through.
  if (status == EINVAL && !reply.empty()) return kAuthorizationInvalidSet;
  if (status != 0) return status;
  const PropertyData* issued = wire::GetData(reply, "form");
  // The issued form must be exactly the size of *form, or nothing is copied.
  if (issued == nullptr || issued->size() != form->size()) return EPROTO;
  std::copy(issued->begin(), issued->end(), form->begin());
  return 0;
}

}  // namespace platform
