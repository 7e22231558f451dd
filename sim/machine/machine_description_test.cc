// The machine description's users: written and read back with their hashed
// passwords, descriptions older than users, entries that are refused, and the users
// a new machine root starts with.
#include "sim/machine/machine_description.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "platform/plist.h"
#include "platform/sim/machine_protocol.h"
#include "platform/testing/temp_dir.h"
#include "sim/machine/passwords.h"

namespace sim {
namespace {

using platform::PropertyArray;

// Builds a UserSpec through MakeUser, which must return 0. A failure there is only a non-fatal
// expectation, so the partly filled spec is still returned and the checks that use it fail instead
// of the test stopping here.
UserSpec User(const std::string& name, const std::string& password, bool administrator) {
  UserSpec user;
  EXPECT_EQ(MakeUser({name, password, administrator}, &user), 0);
  return user;
}

// Authenticates only when a user of that name exists and the password matches that user's own salt
// and hash. A missing name gives false instead of dereferencing null.
bool Authenticates(const MachineDescription& d, const std::string& name, const std::string& password) {
  const UserSpec* user = d.FindUser(name);
  return user != nullptr && PasswordMatches(user->salt, user->password_hash, password);
}

TEST(MachineDescriptionTest, UsersAndTheirHashedPasswordsSurviveTheFile) {
  platform::testing::TempDir dir;
  // Judging by the next test, where DefaultDescription(2) loads with two disks, the argument is
  // the disk count, so this description has no disks and only users matter.
  MachineDescription d = DefaultDescription(0);
  d.users = {User("root-ish", "first secret", true), User("guest", "second secret", false)};
  ASSERT_TRUE(SaveDescription(dir.path(), d));

  // The saved text must not contain either plain password anywhere, so only the salt and hash can
  // have been written.
  const std::string text = platform::testing::ReadFile(platform::machine::DescriptionPath(dir.path()));
  EXPECT_EQ(text.find("first secret"), std::string::npos);
  EXPECT_EQ(text.find("second secret"), std::string::npos);

  std::string error;
  auto loaded = LoadDescription(dir.path(), &error);
  ASSERT_TRUE(loaded) << error;
  // The loaded users compare equal to the saved ones, salts and hashes included, so loading
  // neither rehashes them nor drops any.
  EXPECT_EQ(loaded->users, d.users);
  EXPECT_TRUE(Authenticates(*loaded, "root-ish", "first secret"));
  EXPECT_TRUE(Authenticates(*loaded, "guest", "second secret"));
  // One user's correct password must fail for another user, because each user is checked against
  // their own salt and hash.
  EXPECT_FALSE(Authenticates(*loaded, "guest", "first secret"));
  EXPECT_TRUE(loaded->FindUser("root-ish")->administrator);
  EXPECT_FALSE(loaded->FindUser("guest")->administrator);
}

TEST(MachineDescriptionTest, DescriptionWithoutUsersLoadsWithNobodyToAuthenticate) {
  MachineDescription d = DefaultDescription(2);
  d.users = {User("admin", "mirovane", true)};
  Property document = DescriptionToProperty(d);
  PropertyDictionary older = *document.AsDictionary();
  // Exactly one key must be erased, which shows DescriptionToProperty writes the users under
  // "Users" and nowhere else.
  ASSERT_EQ(older.erase("Users"), 1u);
  std::string error;
  // The dictionary without "Users" still parses, with an empty user list and both disks kept. With
  // no users, not even the default administrator's password works.
  auto loaded = ParseDescription(Property::Dictionary(older), &error);
  ASSERT_TRUE(loaded) << error;
  EXPECT_TRUE(loaded->users.empty());
  EXPECT_EQ(loaded->disks.size(), 2u);
  EXPECT_FALSE(Authenticates(*loaded, "admin", "mirovane"));
}

TEST(MachineDescriptionTest, MalformedUserEntriesRefuseTheDescription) {
  const UserSpec good = User("alice", "pw", true);
  // entry starts from the good user's four keys, overwrites any key given in changes, then erases
  // the keys in drop. Because drop runs last, a key that is both changed and dropped ends up
  // absent.
  auto entry = [&](PropertyDictionary changes, std::vector<std::string> drop = {}) {
    PropertyDictionary user = {{"Name", Property::String(good.name)},
                               {"Administrator", Property::Boolean(true)},
                               {"Salt", Property::Data(good.salt)},
                               {"PasswordHash", Property::Data(good.password_hash)}};
    for (auto& [key, value] : changes) user[key] = value;
    for (const std::string& key : drop) user.erase(key);
    return Property::Dictionary(std::move(user));
  };
  // Each case replaces the whole Users value of an otherwise valid document; what only labels the
  // failure message.
  struct Case {
    const char* what;
    Property users;
  } cases[] = {
      {"not an array", Property::Dictionary({})},
      {"an entry that is not a dictionary", Property::Array({Property::String("alice")})},
      {"no name", Property::Array({entry({}, {"Name"})})},
      {"empty name", Property::Array({entry({{"Name", Property::String("")}})})},
      {"name not a text", Property::Array({entry({{"Name", Property::Integer(1)}})})},
      {"administrator not a boolean", Property::Array({entry({{"Administrator", Property::String("yes")}})})},
      {"no salt", Property::Array({entry({}, {"Salt"})})},
      {"salt not data", Property::Array({entry({{"Salt", Property::String("salt")}})})},
      {"no hash", Property::Array({entry({}, {"PasswordHash"})})},
      {"hash of 31 bytes",
       Property::Array({entry({{"PasswordHash", Property::Data(std::vector<uint8_t>(31, 1))}})})},
      {"plain password instead of a hash",
       Property::Array({entry({{"PasswordHash", Property::String("pw")}})})},
      {"a name listed twice", Property::Array({entry({}), entry({})})},
  };
  // Every case must be refused with a non-empty error. The 31-byte hash is refused even though its
  // type is data, so the hash length is checked. The last case shows a name listed twice is
  // refused.
  for (const Case& c : cases) {
    // A fresh document for each case, so one case's Users value never carries into the next.
    PropertyDictionary document = *DescriptionToProperty(DefaultDescription(0)).AsDictionary();
    document["Users"] = c.users;
    std::string error;
    EXPECT_FALSE(ParseDescription(Property::Dictionary(document), &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // The same entry, well formed, is taken; Administrator may be left out (false).
  PropertyDictionary document = *DescriptionToProperty(DefaultDescription(0)).AsDictionary();
  // The good entry with only Administrator removed must be accepted, and the user loads as a
  // non-administrator.
  document["Users"] = Property::Array({entry({}, {"Administrator"})});
  std::string error;
  auto loaded = ParseDescription(Property::Dictionary(document), &error);
  ASSERT_TRUE(loaded) << error;
  ASSERT_EQ(loaded->users.size(), 1u);
  EXPECT_FALSE(loaded->users[0].administrator);
}

TEST(MachineDescriptionTest, UserArgumentsAreNamePasswordAndAnOptionalAdminMark) {
  struct Case {
    std::string text;
    std::optional<std::string> name;  // nullopt: refused
    std::string password;
    bool administrator;
  } cases[] = {
      {"bob:pw", "bob", "pw", false},
      {"carol:pw:admin", "carol", "pw", true},
      {"dave:a:b", "dave", "a:b", false},            // colons after the name belong to the password
      {"erin:a:b:admin", "erin", "a:b", true},
      {"frank:admin", "frank", "admin", false},      // "admin" alone is the password
      {"gina:pw:Admin", "gina", "pw:Admin", false},
      {"bob", std::nullopt, "", false},
      {":pw", std::nullopt, "", false},
      {"bob:", std::nullopt, "", false},
      {"bob::admin", std::nullopt, "", false},       // an administrator still needs a password
      {std::string("b\tob:pw"), std::nullopt, "", false},
      {std::string(256, 'n') + ":pw", std::nullopt, "", false},
      {"bob:" + std::string(256, 'p'), std::nullopt, "", false},
      {std::string(255, 'n') + ":" + std::string(255, 'p'), std::string(255, 'n'), std::string(255, 'p'),
       false},
  };
  // Presence is asserted first, so a case accepted or refused wrongly stops the test. Only a
  // trailing ":admin", matched case-sensitively, is a mark: "erin:a:b:admin" gives password "a:b"
  // and administrator, while "gina:pw:Admin" keeps ":Admin" in the password. A name and a password
  // of 255 characters each pass, and 256 of either is refused.
  for (const Case& c : cases) {
    std::optional<NewUser> user = ParseUserArgument(c.text);
    ASSERT_EQ(user.has_value(), c.name.has_value()) << c.text;
    if (!user) continue;
    EXPECT_EQ(user->name, *c.name) << c.text;
    EXPECT_EQ(user->password, c.password) << c.text;
    EXPECT_EQ(user->administrator, c.administrator) << c.text;
  }
}

TEST(MachineDescriptionTest, NewRootHasTheDefaultAdministratorAndTheUsersAsked) {
  struct Case {
    const char* what;
    std::vector<NewUser> users;
    // name -> (password, administrator) of every user the machine must have
    std::map<std::string, std::pair<std::string, bool>> expected;
  } cases[] = {
      {"default", {}, {{"admin", {"mirovane", true}}}},
      {"more users",
       {{"bob", "bobs-password-1", false}, {"carol", "carols-password-2", true}},
       {{"admin", {"mirovane", true}},
        {"bob", {"bobs-password-1", false}},
        {"carol", {"carols-password-2", true}}}},
      {"the administrator's password replaced",
       {{"admin", "other-admin-password", true}},
       {{"admin", {"other-admin-password", true}}}},
  };
  // Each case creates a root in its own temporary directory with no disks, so only the users
  // differ between cases.
  for (const Case& c : cases) {
    platform::testing::TempDir dir;
    CreateOptions options;
    options.disk_count = 0;
    options.users = c.users;
    std::string error;
    // CreateMachineRoot returns 0 on success and an errno value otherwise, with the reason in
    // error.
    ASSERT_EQ(CreateMachineRoot(dir.path(), options, &error), 0) << c.what << ": " << error;
    auto loaded = LoadDescription(dir.path(), &error);
    ASSERT_TRUE(loaded) << c.what << ": " << error;
    // The counts must be equal, so replacing the administrator's password leaves one admin user
    // instead of adding a second.
    ASSERT_EQ(loaded->users.size(), c.expected.size()) << c.what;
    for (const auto& [name, want] : c.expected) {
      ASSERT_NE(loaded->FindUser(name), nullptr) << c.what << ": " << name;
      EXPECT_TRUE(Authenticates(*loaded, name, want.first)) << c.what << ": " << name;
      EXPECT_EQ(loaded->FindUser(name)->administrator, want.second) << c.what << ": " << name;
    }
    // When the asked users replace the administrator's password, the default password must stop
    // working.
    if (c.expected.at("admin").first != "mirovane") {
      EXPECT_FALSE(Authenticates(*loaded, "admin", "mirovane")) << c.what;
    }
    // No user's plain password may appear in the written description.
    const std::string text = platform::testing::ReadFile(platform::machine::DescriptionPath(dir.path()));
    for (const auto& [name, want] : c.expected) {
      EXPECT_EQ(text.find(want.first), std::string::npos) << c.what << ": " << name;
    }
  }
}

TEST(MachineDescriptionTest, UnusableUsersLeaveNoMachineBehind) {
  struct Case {
    const char* what;
    std::vector<NewUser> users;
  } cases[] = {
      {"a name given twice", {{"bob", "one", false}, {"bob", "two", true}}},
      {"an empty password", {{"bob", "", false}}},
      {"an empty name", {{"", "pw", false}}},
      {"a name with a colon", {{"b:ob", "pw", false}}},
      {"a password too long", {{"bob", std::string(256, 'p'), false}}},
  };
  for (const Case& c : cases) {
    platform::testing::TempDir dir;
    CreateOptions options;
    options.disk_count = 1;
    options.users = c.users;
    std::string error;
    // Each bad user list fails with EINVAL and leaves the root with neither a description file nor
    // a disks folder.
    EXPECT_EQ(CreateMachineRoot(dir.path(), options, &error), EINVAL) << c.what;
    EXPECT_FALSE(std::filesystem::exists(platform::machine::DescriptionPath(dir.path()))) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("disks"))) << c.what;
  }
}

}  // namespace
}  // namespace sim
