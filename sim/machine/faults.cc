/*
 * Keeps the armed faults in a map ordered by id and decides which of them fire for each disk
 * transfer, driver call, volume request or registry notification. Device faults match by disk
 * number and half-open byte-range overlap. Refusals match by exact BSD name, and holds match by
 * name with a rule for whole disks. Every match raises the fault's fired count, except in HoldOf
 * and HoldsOn, where the caller counts through Fired.
 */
#include "sim/machine/faults.h"

namespace sim {

using platform::Property;
using platform::PropertyArray;
using platform::PropertyDictionary;

// These are the names that List reports. The trailing "?" is reached only for a value outside the
// enumerators.
const char* FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kIoError: return "io-error";
    case FaultKind::kFailWrite: return "fail-write";
    case FaultKind::kTearWrite: return "tear-write";
    case FaultKind::kRefuseUnmount: return "refuse-unmount";
    case FaultKind::kRefuseRename: return "refuse-rename";
    case FaultKind::kHoldRegistryNotifications: return "hold-registry-notifications";
    case FaultKind::kDriverRefuse: return "driver-refuse";
    case FaultKind::kDriverShortReply: return "driver-short-reply";
  }
  return "?";
}

// Accepts "disk" with 1 to 9 digits, optionally followed by "s" and 1 to 9 more digits, so each
// number fits a 32-bit int. "disk2s3" passes, while "disk", "disk2s" and "diskXs1" fail.
bool IsBsdMediumName(const std::string& name) {
  auto digits = [&](size_t from, size_t to) {
    if (from >= to || to - from > 9) return false;
    for (size_t i = from; i < to; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
  };
  if (!name.starts_with("disk")) return false;
  // The search starts after "disk", so the s of the prefix is never taken as the separator. A
  // second "s" leaves a non-digit in the partition part, which fails.
  size_t s = name.find('s', 4);
  if (s == std::string::npos) return digits(4, name.size());
  return digits(4, s) && digits(s + 1, name.size());
}

// Ids rise from 1 and are not reused after Clear, so 0 never names a fault; HoldOf relies on that
// to mean none.
int64_t Faults::Add(Fault fault) {
  int64_t id = next_id_++;
  faults_[id] = std::move(fault);
  return id;
}

bool Faults::Clear(int64_t id) { return faults_.erase(id) != 0; }

bool Faults::Covers(int disk, int64_t start, int64_t end) const {
  for (const auto& [id, f] : faults_) {
    if (!OnDevice(f.kind) || f.disk != disk) continue;
    // Overlap is tested on half-open ranges: a fault on [100, 200) covers [199, 300) but not [200,
    // 300).
    if (f.start < end && start < f.end) return true;
  }
  return false;
}

// Every matching kIoError fault with reads enabled fires and is counted, so two overlapping faults
// both count one read. Faults for writes only are skipped here.
FaultOutcome Faults::OnRead(int disk, int64_t start, int64_t length) {
  FaultOutcome out;
  for (auto& [id, f] : faults_) {
    if (f.kind != FaultKind::kIoError || !f.reads || f.disk != disk) continue;
    if (f.start < start + length && start < f.end) {
      ++f.fired;
      out.fail = true;
    }
  }
  return out;
}

FaultOutcome Faults::OnWrite(int disk, int64_t start, int64_t length) {
  FaultOutcome out;
  for (auto& [id, f] : faults_) {
    if (!OnDevice(f.kind) || f.disk != disk) continue;
    if (!(f.start < start + length && start < f.end)) continue;
    switch (f.kind) {
      case FaultKind::kIoError:
        if (f.writes) {
          ++f.fired;
          out.fail = true;
        }
        break;
      case FaultKind::kFailWrite:
        // writes_seen counts only writes that overlap this fault's range on this disk, so nth = 3
        // fails the third such write. Later writes pass, because the count then runs past nth.
        if (++f.writes_seen == f.nth) {
          ++f.fired;
          out.fail = true;
        }
        break;
      case FaultKind::kTearWrite:
        if (++f.writes_seen == f.nth) {
          ++f.fired;
          out.fail = true;
          // With sectors = 2, 1024 bytes of a 4096-byte write land. A write of 1024 bytes or fewer
          // lands whole but is still reported as failed.
          int64_t land = f.sectors * 512;
          out.land_bytes = land < length ? land : length;
        }
        break;
      case FaultKind::kRefuseUnmount:
      case FaultKind::kRefuseRename:
      case FaultKind::kHoldRegistryNotifications:
      case FaultKind::kDriverRefuse:
      case FaultKind::kDriverShortReply: break;
    }
  }
  return out;
}

// Every fault is scanned, so when several refusals match, the last in id order sets the code.
// Non-driver faults keep selector -1, which no converted uint32 can equal. Short-reply faults
// ignore the command.
Faults::DriverOutcome Faults::OnDriverCall(uint32_t selector, int64_t command) {
  DriverOutcome out;
  for (auto& [id, f] : faults_) {
    if (f.selector != static_cast<int64_t>(selector)) continue;
    if (f.kind == FaultKind::kDriverRefuse && (f.command < 0 || f.command == command)) {
      ++f.fired;
      out.refuse = static_cast<int32_t>(f.code);
    } else if (f.kind == FaultKind::kDriverShortReply) {
      ++f.fired;
      out.reply_bytes = f.bytes;
    }
  }
  return out;
}

// Counts every matching fault, not only the first. The name must match exactly, so a fault on
// "disk2" does not refuse "disk2s1".
bool Faults::Refuses(FaultKind kind, const std::string& bsd) {
  bool refuses = false;
  for (auto& [id, f] : faults_) {
    if (f.kind == kind && f.device == bsd) {
      ++f.fired;
      refuses = true;
    }
  }
  return refuses;
}

bool Faults::RefusesUnmount(const std::string& bsd) { return Refuses(FaultKind::kRefuseUnmount, bsd); }

bool Faults::RefusesRename(const std::string& bsd) { return Refuses(FaultKind::kRefuseRename, bsd); }

int64_t Faults::HoldOf(const std::string& bsd) const {
  for (const auto& [id, f] : faults_) {
    if (f.kind != FaultKind::kHoldRegistryNotifications) continue;
    // An empty device holds every medium. The first matching hold in id order is returned.
    if (f.device.empty() || f.device == bsd) return id;
    // A whole disk's name covers its partitions: "disk2" holds "disk2s3", not "disk21".
    if (f.device.find('s', 4) == std::string::npos && bsd.size() > f.device.size() &&
        bsd.starts_with(f.device) && bsd[f.device.size()] == 's') {
      return id;
    }
  }
  return 0;
}

// Matching here is exact, unlike HoldOf: a hold on "disk2" is not listed when "disk2s3" is asked
// for.
std::vector<int64_t> Faults::HoldsOn(const std::optional<std::string>& device) const {
  std::vector<int64_t> out;
  for (const auto& [id, f] : faults_) {
    if (f.kind == FaultKind::kHoldRegistryNotifications && (!device || f.device == *device)) {
      out.push_back(id);
    }
  }
  return out;
}

const Fault* Faults::Find(int64_t id) const {
  auto it = faults_.find(id);
  return it == faults_.end() ? nullptr : &it->second;
}

void Faults::Fired(int64_t id) {
  auto it = faults_.find(id);
  if (it != faults_.end()) ++it->second.fired;
}

// Every field is listed for every kind, including fields that kind ignores.
Property Faults::List() const {
  PropertyArray out;
  for (const auto& [id, f] : faults_) {
    out.push_back(Property::Dictionary({{"id", Property::Integer(id)},
                                        {"kind", Property::String(FaultKindName(f.kind))},
                                        {"device", Property::String(f.device)},
                                        {"start", Property::Integer(f.start)},
                                        {"end", Property::Integer(f.end)},
                                        {"nth", Property::Integer(f.nth)},
                                        {"sectors", Property::Integer(f.sectors)},
                                        {"seconds", Property::Real(f.seconds)},
                                        {"selector", Property::Integer(f.selector)},
                                        {"command", Property::Integer(f.command)},
                                        {"code", Property::Integer(f.code)},
                                        {"bytes", Property::Integer(f.bytes)},
                                        {"fired", Property::Integer(f.fired)}}));
  }
  return Property::Array(std::move(out));
}

}  // namespace sim
