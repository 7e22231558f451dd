#pragma once
// Authorisation: 32-byte external forms issued by the machine's authority (to a user
// who authenticates with a name and password), the question whether a form holds a
// right, and running a program with administrator rights.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using AuthorizationExternalForm = std::array<uint8_t, 32>;

inline constexpr char kRightAdmin[] = "system.privilege.admin";

// CreateAuthorization's refusals, in the system's own numbering of authorisation
// results (negative, so they never meet the positive errno values the transport to
// the authority may give).
// The user is unknown, the password is not the user's, or a right asked for is one
// only administrators get and the user is not one. Which of these it was is not said.
inline constexpr int kAuthorizationDenied = -60005;
// The request is malformed: a user name or password empty or longer than its limit,
// a right empty or too long, or too many rights. Nothing was asked of the authority.
inline constexpr int kAuthorizationInvalidSet = -60001;

// Limits of a CreateAuthorization request, in bytes and rights.
inline constexpr size_t kMaxAuthorizationUserName = 255;
inline constexpr size_t kMaxAuthorizationPassword = 255;
inline constexpr size_t kMaxAuthorizationRight = 255;
inline constexpr size_t kMaxAuthorizationRights = 32;

// Whether a CreateAuthorization request is within the limits above.
inline bool IsWellFormedAuthorizationRequest(std::string_view user, std::string_view password,
                                             const std::vector<std::string>& rights) {
  if (user.empty() || user.size() > kMaxAuthorizationUserName) return false;
  if (password.empty() || password.size() > kMaxAuthorizationPassword) return false;
  if (rights.size() > kMaxAuthorizationRights) return false;
  for (const std::string& right : rights) {
    if (right.empty() || right.size() > kMaxAuthorizationRight) return false;
  }
  return true;
}

class Authority {
 public:
  virtual ~Authority() = default;
  // Whether `form` names a live authorisation that holds `right` (no user
  // interaction, no extension of rights). `value` is the right's value (the path of
  // the program asking).
  virtual bool HoldsRight(const AuthorizationExternalForm& form, std::string_view right,
                          std::string_view value) = 0;
  // Starts `path` with administrator rights and `args` (argument zero excluded).
  // On success *pid is the child and *stdin_fd the write end of its standard input,
  // owned by the caller. Returns 0 or a nonzero platform code.
  virtual int ExecuteWithPrivileges(const AuthorizationExternalForm& form,
                                    const std::string& path,
                                    const std::vector<std::string>& args, pid_t* pid,
                                    int* stdin_fd) = 0;
  // In a program started by ExecuteWithPrivileges: takes the authorisation its
  // parent passed (the 32 bytes the parent writes to its standard input). Returns 0
  // and fills *form, or a nonzero platform code.
  virtual int CopyPrivilegedReference(AuthorizationExternalForm* form) = 0;
  // Authenticates `user` with `password` and, when the authority grants every right
  // in `rights` to that user, makes a new authorisation holding them: 0 with *form
  // filled (HoldsRight accepts it as any other form). kRightAdmin is granted only to
  // the machine's administrators; other rights to any user who authenticates; an
  // empty `rights` only authenticates. Otherwise *form is untouched and the result is
  // kAuthorizationDenied, kAuthorizationInvalidSet, or a positive errno value when
  // the authority could not be asked. The password is never kept or logged.
  // Not pure: an authority that knows no users (a test double that does not say
  // otherwise) denies everyone.
  virtual int CreateAuthorization(std::string_view /*user*/, std::string_view /*password*/,
                                  const std::vector<std::string>& /*rights*/,
                                  AuthorizationExternalForm* /*form*/) {
    return kAuthorizationDenied;
  }
};

}  // namespace platform
