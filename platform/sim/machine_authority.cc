#include "platform/sim/machine_authority.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_process.h"
#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"

namespace platform {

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
  if (!HoldsRight(form, kRightAdmin, path)) return EPERM;
  int fds[2];
  if (int error = MakePipe(fds); error != 0) return error;
  ChildSpec spec;
  spec.path = path;
  spec.argv.push_back(path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_fd = fds[0];
  const pid_t child = SpawnChild(spec);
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
  while (got < form->size()) {
    ssize_t n = ::read(STDIN_FILENO, form->data() + got, form->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EIO;
    got += static_cast<size_t>(n);
  }
  PropertyDictionary reply;
  if (connection_.Call(machine::MakeRequest(machine::kAuthCheck,
                                            {{"form", Property::Data(form->data(), form->size())},
                                             {"right", Property::String("")}}),
                       &reply) != 0) {
    return EPERM;
  }
  return wire::GetBoolean(reply, "known").value_or(false) ? 0 : EPERM;
}

}  // namespace platform
