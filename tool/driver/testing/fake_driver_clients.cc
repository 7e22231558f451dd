/*
 * Stands in for the driver's user-client service. Open hands out increasing connection numbers
 * starting at 1. Call logs every request, then checks its selector against a refusal, then a reply
 * limit, then a responder. The setters and counters let a test script failures and check what
 * fired, all under one mutex.
 */
#include "tool/driver/testing/fake_driver_clients.h"

#include <algorithm>
#include <cstring>

namespace driver_testing {

platform::IOReturn FakeDriverClients::Open(std::string_view, uint64_t* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With no driver, the open fails with connection 0 and counts a failure instead of an open.
  if (no_driver_) {
    ++open_failures_;
    *connection = 0;
    return platform::kIOReturnNotFound;
  }
  ++opens_;
  *connection = next_connection_++;
  return platform::kIOReturnSuccess;
}

platform::IOReturn FakeDriverClients::Call(uint64_t connection, uint32_t selector,
                                           const void* input, size_t input_size, void* output,
                                           size_t* output_size) {
  Responder responder;
  size_t capacity = output_size != nullptr ? *output_size : 0;
  if (output_size != nullptr) *output_size = 0;
  // A null input is recorded as empty whatever input_size says.
  std::string in(static_cast<const char*>(input), input != nullptr ? input_size : 0);
  size_t cut = SIZE_MAX;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every call is logged first, refused ones included.
    calls_.push_back({connection, selector, in, capacity});
    if (auto it = refused_.find(selector); it != refused_.end()) {
      ++refusals_fired_;
      // A refusal wins over a short reply and a responder, and leaves output untouched with its
      // size already set to 0.
      return it->second;
    }
    if (auto it = short_.find(selector); it != short_.end()) {
      ++short_fired_;
      cut = it->second;
    }
    // The responder is copied out and run after the lock is released, so it may call the fake's
    // own locked members without deadlocking on the mutex.
    if (auto it = responders_.find(selector); it != responders_.end()) responder = it->second;
  }
  std::string out(capacity, '\0');
  platform::IOReturn result = platform::kIOReturnSuccess;
  // Without a responder, out stays capacity zero bytes.
  if (responder) result = responder(in, &out);
  if (result != platform::kIOReturnSuccess) return result;
  // The smallest of the responder's reply, the capacity and the short-reply limit is copied. For
  // example, capacity 16, a 24-byte reply and a limit of 8 give 8 bytes.
  const size_t n = std::min({out.size(), capacity, cut});
  if (n > 0) std::memcpy(output, out.data(), n);
  if (output_size != nullptr) *output_size = n;
  return platform::kIOReturnSuccess;
}

platform::IOReturn FakeDriverClients::Close(uint64_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++closes_;
  return platform::kIOReturnSuccess;
}

void FakeDriverClients::SetResponder(uint32_t selector, Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responders_[selector] = std::move(responder);
}

void FakeDriverClients::SetNoDriver(bool none) {
  std::lock_guard<std::mutex> lock(mutex_);
  no_driver_ = none;
}

void FakeDriverClients::RefuseSelector(uint32_t selector, platform::IOReturn code) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_[selector] = code;
}

void FakeDriverClients::ShortReply(uint32_t selector, size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  short_[selector] = bytes;
}

std::vector<FakeDriverClients::CallRecord> FakeDriverClients::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<FakeDriverClients::CallRecord> FakeDriverClients::CallsOf(uint32_t selector) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CallRecord> out;
  for (const CallRecord& c : calls_) {
    if (c.selector == selector) out.push_back(c);
  }
  return out;
}

int FakeDriverClients::opens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}
int FakeDriverClients::closes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closes_;
}
int FakeDriverClients::refusals_fired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refusals_fired_;
}
int FakeDriverClients::short_replies_fired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return short_fired_;
}
int FakeDriverClients::open_failures_fired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_failures_;
}

}  // namespace driver_testing
