#pragma once
// The kernel driver's user client on the simulated machine: the daemon's driver
// stand-in answers every call. Thread-safe (calls go through the host's connection).

#include "platform/driver_client.h"
#include "platform/sim/machine_connection.h"

namespace platform {

class MachineDriverClients : public DriverClients {
 public:
  explicit MachineDriverClients(MachineConnection& connection) : connection_(connection) {}
  IOReturn Open(std::string_view class_name, uint64_t* connection) override;
  IOReturn Call(uint64_t connection, uint32_t selector, const void* input, size_t input_size,
                void* output, size_t* output_size) override;
  IOReturn Close(uint64_t connection) override;

 private:
  MachineConnection& connection_;
};

}  // namespace platform
