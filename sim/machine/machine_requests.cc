// Requests of the registry, the firmware and the authority.
#include "sim/machine/machine.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/authority.h"
#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"
#include "sim/apm/apm_reader.h"
#include "sim/fs/block_store.h"
#include "sim/machine/arbitrator.h"
#include "sim/machine/machine_internal.h"
#include "sim/machine/passwords.h"

namespace sim {

using namespace machine_internal;
RegistryNode* Machine::EntryArgument(const PropertyDictionary& request, Reply* reply) {
  // A missing "entry" or an unknown id fills the reply with ENOENT and returns null. Each caller
  // returns at once on null.
  auto id = wire::GetInteger(request, "entry");
  RegistryNode* node = id ? tree_.Find(static_cast<uint64_t>(*id)) : nullptr;
  if (node == nullptr) Fail(reply, ENOENT, "no such registry entry");
  return node;
}

void Machine::RegistryMatch(uint64_t, const PropertyDictionary& request, Reply* reply) {
  auto it = request.find("matching");
  auto matching = it != request.end() ? m::DecodeMatching(it->second) : std::nullopt;
  if (!matching) return Fail(reply, EINVAL, "a matching dictionary is needed");
  // "first" defaults to false and is passed to Match as it stands.
  bool first = wire::GetBoolean(request, "first").value_or(false);
  reply->body["entries"] = Ids(tree_.Match(*matching, first));
}

void Machine::RegistryFromPath(uint64_t, const PropertyDictionary& request, Reply* reply) {
  // A missing path is searched as an empty string.
  RegistryNode* node = tree_.FromPath(Text(request, "path"));
  if (node == nullptr) return Fail(reply, ENOENT, "no entry at that path");
  reply->body["entry"] = Id(node);
}

void Machine::RegistryProperty(uint64_t, const PropertyDictionary& request, Reply* reply) {
  RegistryNode* node = EntryArgument(request, reply);
  if (node == nullptr) return;
  auto it = node->properties.find(Text(request, "key"));
  // An unknown key leaves "value" out of the reply and sets no error.
  if (it != node->properties.end()) reply->body["value"] = it->second;
}

void Machine::RegistrySearch(uint64_t, const PropertyDictionary& request, Reply* reply) {
  RegistryNode* node = EntryArgument(request, reply);
  if (node == nullptr) return;
  auto plane = m::ParsePlane(Text(request, "plane"));
  if (!plane) return Fail(reply, EINVAL, "unknown plane");
  // Options default to 0.
  auto options = wire::GetInteger(request, "options").value_or(0);
  if (const Property* value =
          tree_.Search(*node, Text(request, "key"), *plane, static_cast<uint32_t>(options))) {
    reply->body["value"] = *value;
  }
}

void Machine::RegistryProperties(uint64_t, const PropertyDictionary& request, Reply* reply) {
  RegistryNode* node = EntryArgument(request, reply);
  if (node == nullptr) return;
  // The reply carries a copy of every property on the node.
  reply->body["properties"] = Property::Dictionary(node->properties);
}

void Machine::RegistryDescribe(uint64_t, const PropertyDictionary& request, Reply* reply) {
  RegistryNode* node = EntryArgument(request, reply);
  if (node == nullptr) return;
  auto plane = m::ParsePlane(Text(request, "plane"));
  if (!plane) return Fail(reply, EINVAL, "unknown plane");
  reply->body["name"] = Property::String(node->name);
  reply->body["class"] = Property::String(node->class_name);
  reply->body["terminated"] = Property::Boolean(node->terminated);
  std::optional<std::string> path = tree_.Path(*node, *plane);
  // tree_.Path finds no device-tree path for a RAID medium, so one is built from the medium that
  // owns the node.
  if (!path && *plane == Plane::kDeviceTree) {
    for (const auto& [number, medium] : raid_media_) {
      if (medium->node == node) path = MediumDeviceTreePath(*medium);
    }
  }
  if (path) reply->body["path"] = Property::String(*path);
  // The parent key is present only when the node has a parent in that plane.
  if (RegistryNode* parent = tree_.Parent(*node, *plane)) reply->body["parent"] = Id(parent);
}

void Machine::RegistryChildren(uint64_t, const PropertyDictionary& request, Reply* reply) {
  RegistryNode* node = EntryArgument(request, reply);
  if (node == nullptr) return;
  auto plane = m::ParsePlane(Text(request, "plane"));
  if (!plane) return Fail(reply, EINVAL, "unknown plane");
  reply->body["entries"] = Ids(tree_.Children(*node, *plane));
}

void Machine::RegistryIterate(uint64_t, const PropertyDictionary& request, Reply* reply) {
  auto plane = m::ParsePlane(Text(request, "plane"));
  if (!plane) return Fail(reply, EINVAL, "unknown plane");
  auto options = wire::GetInteger(request, "options").value_or(0);
  reply->body["entries"] = Ids(tree_.Iterate(*plane, static_cast<uint32_t>(options)));
}

void Machine::RegistrySubscribe(uint64_t client, const PropertyDictionary& request, Reply* reply) {
  auto it = request.find("matching");
  auto matching = it != request.end() ? m::DecodeMatching(it->second) : std::nullopt;
  std::string kind = Text(request, "kind");
  // Only "first-match" and "terminate" are accepted as kinds.
  if (!matching || (kind != "first-match" && kind != "terminate")) {
    return Fail(reply, EINVAL, "a kind and a matching dictionary are needed");
  }
  size_t mine = 0;
  // Counts this client's subscriptions with a linear scan; at 1024 a new one is refused with
  // ENOSPC.
  for (const auto& [id, sub] : subscriptions_) mine += sub.client == client ? 1 : 0;
  if (mine >= 1024) return Fail(reply, ENOSPC, "too many notifications on this connection");
  uint64_t id = next_subscription_++;
  subscriptions_[id] = Subscription{client, kind == "first-match", *matching};
  reply->body["sub"] = Property::Integer(static_cast<int64_t>(id));
  // A first-match subscriber gets the entries that already match, so it sees existing media as
  // well as later ones. A terminate subscriber gets an empty array.
  reply->body["entries"] = Ids(kind == "first-match" ? tree_.Match(*matching, false)
                                                     : std::vector<RegistryNode*>());
}

void Machine::RegistryUnsubscribe(uint64_t client, const PropertyDictionary& request, Reply*) {
  auto id = wire::GetInteger(request, "sub");
  auto it = id ? subscriptions_.find(static_cast<uint64_t>(*id)) : subscriptions_.end();
  // An unknown id, or an id that belongs to another client, is ignored without an error reply.
  if (it != subscriptions_.end() && it->second.client == client) {
    subscriptions_.erase(it);
    ForgetOrphanedHeld();
  }
}

void Machine::RegistrySetProperty(uint64_t, const PropertyDictionary& request, Reply* reply) {
  RegistryNode* node = nullptr;
  // The target comes from the first field present, in the order bsd, path, entry. The bsd field
  // accepts "/dev/disk2s3", "/dev/rdisk2s3" or "disk2s3".
  if (const std::string* bsd = wire::GetString(request, "bsd")) {
    Medium* medium = FindMedium(BsdFromDevice(*bsd));
    node = medium != nullptr ? medium->node : nullptr;
  } else if (const std::string* path = wire::GetString(request, "path")) {
    node = tree_.FromPath(*path);
  } else if (auto id = wire::GetInteger(request, "entry")) {
    node = tree_.Find(static_cast<uint64_t>(*id));
  }
  if (node == nullptr || node->terminated) return Fail(reply, ENOENT, "no such entry");
  std::string key = Text(request, "key");
  if (key.empty()) return Fail(reply, EINVAL, "a key is needed");
  auto value = request.find("value");
  // A request without "value" removes the key; one with a value sets it.
  if (value == request.end()) {
    node->properties.erase(key);
  } else {
    node->properties[key] = value->second;
  }
}

void Machine::FirmwareGet(uint64_t, const PropertyDictionary& request, Reply* reply) {
  // Looks only at the stored description, and returns a value only if it is a string.
  auto it = description_.firmware.find(Text(request, "name"));
  if (it == description_.firmware.end()) return Fail(reply, ENOENT, "no such variable");
  reply->body["value"] = Property::String(it->second);
}

void Machine::FirmwareSet(uint64_t, const PropertyDictionary& request, Reply* reply) {
  std::string name = Text(request, "name");
  const std::string* value = wire::GetString(request, "value");
  // A name must be 1 to 63 characters long with no '='. A value must be a string of at most
  // kMaxFirmwareValue (4096) bytes.
  if (name.empty() || name.size() > 63 || name.find('=') != std::string::npos || value == nullptr ||
      value->size() > kMaxFirmwareValue) {
    return Fail(reply, EINVAL, "the firmware cannot hold that variable");
  }
  description_.firmware[name] = *value;
  // Mirrored onto the options_ node, so registry reads see the variable too, and then the
  // description is saved.
  options_->properties[name] = Property::String(*value);
  SaveDisks();
}

void Machine::FirmwareDelete(uint64_t, const PropertyDictionary& request, Reply* reply) {
  std::string name = Text(request, "name");
  if (description_.firmware.erase(name) == 0) return Fail(reply, ENOENT, "no such variable");
  // Kept in step with FirmwareSet: the variable leaves both the description and the options_ node
  // before the save.
  options_->properties.erase(name);
  SaveDisks();
}

void Machine::FirmwareList(uint64_t, const PropertyDictionary&, Reply* reply) {
  PropertyDictionary variables;
  for (const auto& [name, value] : description_.firmware) variables[name] = Property::String(value);
  reply->body["variables"] = Property::Dictionary(std::move(variables));
}

int Machine::IssueForm(std::set<std::string> rights, std::string* form) {
  uint8_t bytes[32];
  size_t got = 0;
  // getrandom can return fewer bytes than asked, so the loop goes on until all 32 are filled.
  // EINTR is retried; an error or a zero return gives EIO.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EIO;
    got += static_cast<size_t>(n);
  }
  // At 65536 forms, the entry at begin() is dropped before a new form is added.
  if (authorizations_.size() >= 65536) authorizations_.erase(authorizations_.begin());
  // The form is the 32 raw random bytes, kept as a binary string key.
  form->assign(reinterpret_cast<char*>(bytes), sizeof bytes);
  authorizations_[*form] = std::move(rights);
  return 0;
}

void Machine::AuthIssue(uint64_t, const PropertyDictionary& request, Reply* reply) {
  std::set<std::string> rights;
  if (const PropertyArray* given = wire::GetArray(request, "rights")) {
    for (const Property& r : *given) {
      // Non-string rights are skipped. No user or password is checked here.
      if (const std::string* s = r.AsString()) rights.insert(*s);
    }
  }
  std::string form;
  if (IssueForm(std::move(rights), &form) != 0) return Fail(reply, EIO, "no random bytes");
  reply->body["form"] = Property::Data(form.data(), form.size());
}

namespace {

// A user name as the log shows it: printable ASCII, anything else as '?'.
std::string LoggedName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Either way char is signed, bytes of 0x80 and above fail one of the two tests, so only 0x20
    // to 0x7e pass through.
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

}  // namespace

void Machine::AuthCreate(uint64_t, const PropertyDictionary& request, Reply* reply) {
  const std::string* user = wire::GetString(request, "user");
  const std::string* password = wire::GetString(request, "password");
  const PropertyArray* given = wire::GetArray(request, "rights");
  std::vector<std::string> rights;
  // Every right must be a string. A missing array or any non-string entry fails the request.
  bool texts = given != nullptr;
  if (given != nullptr) {
    for (const Property& r : *given) {
      if (const std::string* s = r.AsString()) {
        rights.push_back(*s);
      } else {
        texts = false;
      }
    }
  }
  // The password is in this request only: it goes into no reply and no log line.
  if (user == nullptr || password == nullptr || !texts ||
      !platform::IsWellFormedAuthorizationRequest(*user, *password, rights)) {
    return Fail(reply, EINVAL, "an authorization needs a user, a password and rights within limits");
  }
  const UserSpec* known = description_.FindUser(*user);
  // An unknown user costs a hash as a known one does (against no stored hash, which
  // nothing matches).
  static const uint8_t kNoSalt[kPasswordSaltSize] = {};
  // An unknown user is checked with an all-zero salt and an empty stored hash.
  std::span<const uint8_t> salt(kNoSalt);
  std::span<const uint8_t> stored;
  if (known != nullptr) {
    salt = known->salt;
    stored = known->password_hash;
  }
  const bool matches = PasswordMatches(salt, stored, *password);
  // An unknown user and a wrong password get the same reply text.
  if (known == nullptr || !matches) {
    std::fprintf(stderr, "machine: authentication as \"%s\" failed\n", LoggedName(*user).c_str());
    return Fail(reply, EACCES, "authentication failed");
  }
  for (const std::string& right : rights) {
    // The admin right needs an administrator; the refusal uses the same reply text as a failed
    // password.
    if (right == platform::kRightAdmin && !known->administrator) {
      std::fprintf(stderr, "machine: %s refused to \"%s\", who is not an administrator\n",
                   platform::kRightAdmin, LoggedName(*user).c_str());
      return Fail(reply, EACCES, "authentication failed");
    }
  }
  std::string form;
  // Duplicate rights merge into the set. The log count below is the number requested, duplicates
  // included.
  if (IssueForm(std::set<std::string>(rights.begin(), rights.end()), &form) != 0) {
    return Fail(reply, EIO, "no random bytes");
  }
  std::fprintf(stderr, "machine: \"%s\" authenticated (%zu rights)\n", LoggedName(*user).c_str(),
               rights.size());
  reply->body["form"] = Property::Data(form.data(), form.size());
}

void Machine::AuthCheck(uint64_t, const PropertyDictionary& request, Reply* reply) {
  const PropertyData* form = wire::GetData(request, "form");
  bool known = false;
  bool holds = false;
  // Only a 32-byte data form can be known. "known" says the form was issued here; "holds" says it
  // carries the right named in the request, where a missing right is looked up as an empty string.
  if (form != nullptr && form->size() == 32) {
    auto it = authorizations_.find(std::string(form->begin(), form->end()));
    if (it != authorizations_.end()) {
      known = true;
      holds = it->second.count(Text(request, "right")) != 0;
    }
  }
  reply->body["known"] = Property::Boolean(known);
  reply->body["holds"] = Property::Boolean(holds);
}

}  // namespace sim
