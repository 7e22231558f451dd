#pragma once
// Passwords of the machine's users: never stored, only a salted hash of each,
// SHA-256 over the salt followed by the password's bytes (16 random bytes of salt
// per user). SHA-256 is implemented here (FIPS 180-4) so the machine needs no
// cryptographic library; its results are checked against Python's hashlib.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sim {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void Update(std::span<const uint8_t> bytes);
  void Update(std::string_view text);
  // The digest of everything given so far; the object is spent afterwards.
  Sha256Digest Finish();

 private:
  void Block(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes given
};

Sha256Digest Sha256Of(std::span<const uint8_t> bytes);

inline constexpr size_t kPasswordSaltSize = 16;

// SHA-256 of `salt` followed by `password`.
Sha256Digest SaltedPasswordHash(std::span<const uint8_t> salt, std::string_view password);

// kPasswordSaltSize random bytes into *salt. 0 or an errno value.
int NewPasswordSalt(std::vector<uint8_t>* salt);

// Whether `password` hashes with `salt` to `stored_hash` (compared in a time that
// does not depend on where they differ). False for a stored hash of the wrong size.
bool PasswordMatches(std::span<const uint8_t> salt, std::span<const uint8_t> stored_hash,
                     std::string_view password);

}  // namespace sim
