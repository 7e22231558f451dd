#pragma once
// A kernel driver for unit tests, behind the platform's user-client service: it
// records every call, answers each selector with the reply a test set (zeros of the
// record's size by default), and has switches for the failures a driver shows. Each
// switch counts how often it fired. Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/driver_client.h"

namespace driver_testing {

class FakeDriverClients : public platform::DriverClients {
 public:
  struct CallRecord {
    uint64_t connection;
    uint32_t selector;
    std::string input;
    size_t capacity;
  };
  // Computes a reply from the input; returns the IOReturn.
  using Responder = std::function<platform::IOReturn(const std::string& input, std::string* output)>;

  platform::IOReturn Open(std::string_view class_name, uint64_t* connection) override;
  platform::IOReturn Call(uint64_t connection, uint32_t selector, const void* input,
                          size_t input_size, void* output, size_t* output_size) override;
  platform::IOReturn Close(uint64_t connection) override;

  // The reply to `selector`; without one, a call is answered with `capacity` zeros.
  void SetResponder(uint32_t selector, Responder responder);
  // Opens fail (no service of the class, as when no driver is loaded).
  void SetNoDriver(bool none);
  // The driver refuses `selector` with `code` from now on.
  void RefuseSelector(uint32_t selector, platform::IOReturn code);
  // The driver answers `selector` with only `bytes` bytes.
  void ShortReply(uint32_t selector, size_t bytes);

  std::vector<CallRecord> calls() const;
  std::vector<CallRecord> CallsOf(uint32_t selector) const;
  int opens() const;
  int closes() const;
  int refusals_fired() const;
  int short_replies_fired() const;
  int open_failures_fired() const;

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, Responder> responders_;
  std::map<uint32_t, platform::IOReturn> refused_;
  std::map<uint32_t, size_t> short_;
  std::vector<CallRecord> calls_;
  bool no_driver_ = false;
  uint64_t next_connection_ = 1;
  int opens_ = 0, closes_ = 0, refusals_fired_ = 0, short_fired_ = 0, open_failures_ = 0;
};

}  // namespace driver_testing
