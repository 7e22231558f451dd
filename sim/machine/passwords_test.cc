// SHA-256 against digests computed by Python's hashlib, fed whole and in pieces
// across block boundaries, and the salted password check built on it.
#include "sim/machine/passwords.h"

#include <gtest/gtest.h>

#include <string>

namespace sim {
namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so 0xa5 becomes "a5" and a
// 32-byte digest becomes the 64 characters that hashlib's hexdigest() prints.
std::string Hex(const Sha256Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A view of the string's own bytes, with nothing copied, so it is valid only while `s` lives; the
// table's strings outlive each use here.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// hashlib.sha256(message).hexdigest(); the lengths around 56 and 64 bytes put the
// padding and the length field in the same block, on its edge, or in the next one.
struct DigestCase {
  std::string message;
  const char* digest;
};
const DigestCase kDigests[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
};

TEST(Sha256Test, DigestsAgreeWithHashlibWholeAndInPieces) {
  for (const DigestCase& c : kDigests) {
    EXPECT_EQ(Hex(Sha256Of(Bytes(c.message))), c.digest) << c.message.size() << " bytes";
    // Feeding pieces of 1, 7, 63, 64 and 65 bytes makes Update calls start and end in the middle
    // of a block, exactly on a block's edge, and across one. For 1000 bytes in pieces of 64 that
    // is 15 whole blocks and a 40-byte tail. For the empty message no Update runs at all, so
    // Finish works on a fresh object.
    for (size_t piece : {1u, 7u, 63u, 64u, 65u}) {
      Sha256 sha;
      for (size_t at = 0; at < c.message.size(); at += piece) {
        sha.Update(std::string_view(c.message).substr(at, piece));
      }
      EXPECT_EQ(Hex(sha.Finish()), c.digest) << c.message.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(PasswordTest, SaltedHashIsShaOfSaltThenPasswordAndOnlyThatPasswordMatches) {
  // A fixed salt of bytes 0 to 15 makes the expected hash reproducible in hashlib.
  std::vector<uint8_t> salt(16);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
  // hashlib.sha256(bytes(range(16)) + b"mirovane").hexdigest()
  const Sha256Digest hash = SaltedPasswordHash(salt, "mirovane");
  EXPECT_EQ(Hex(hash), "44f599456fd06e351c83e1cdafca92a5aa0251ae90248a6937a33f148c98340e");

  std::vector<uint8_t> stored(hash.begin(), hash.end());
  std::vector<uint8_t> other_salt = salt;
  other_salt[0] ^= 1;
  struct Case {
    std::vector<uint8_t> salt;
    std::vector<uint8_t> stored;
    std::string password;
    bool matches;
  } cases[] = {
      {salt, stored, "mirovane", true},
      {salt, stored, "Mirovane", false},
      {salt, stored, "mirovane ", false},
      {salt, stored, "mirovan", false},
      {salt, stored, "", false},
      {other_salt, stored, "mirovane", false},
      {salt, std::vector<uint8_t>(stored.begin(), stored.end() - 1), "mirovane", false},
      {salt, {}, "mirovane", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PasswordMatches(c.salt, c.stored, c.password), c.matches)
        << "\"" << c.password << "\", stored hash of " << c.stored.size() << " bytes";
  }
}

// The two salts are drawn independently, so they differ unless the random source repeats itself.
TEST(PasswordTest, EachNewSaltIsFreshRandomBytes) {
  std::vector<uint8_t> a, b;
  ASSERT_EQ(NewPasswordSalt(&a), 0);
  ASSERT_EQ(NewPasswordSalt(&b), 0);
  EXPECT_EQ(a.size(), kPasswordSaltSize);
  EXPECT_EQ(b.size(), kPasswordSaltSize);
  EXPECT_NE(a, b);  // 2^-128 to fail by chance
}

}  // namespace
}  // namespace sim
