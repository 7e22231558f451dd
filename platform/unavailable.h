/*
 * Null-object implementations of each Host service interface. Each one is a complete subclass that
 * keeps no state and answers every call at once with its class's failure value. Integer results
 * use kUnavailable, except file references, which return ENODEV, and driver clients, which return
 * IOReturn codes. Handler registrations drop the handler, so no callback is ever delivered.
 */
#pragma once
// Services that are not there: every request fails (kUnavailable, false, nullopt,
// an empty entry, nullptr with errno ENODEV). The starting point of fakes, which
// override what a test needs, and what a host offers before it is connected.

#include <cerrno>

#include "platform/host.h"

namespace platform {

// Negative, so it cannot be mistaken for success (0) or for a positive errno value.
inline constexpr int kUnavailable = -1;

class UnavailableRegistry : public Registry {
 public:
  // An empty entry, an empty list or nullopt each stands for a lookup that found nothing.
  RegistryEntry GetMatchingService(const Matching&) override { return {}; }
  std::vector<RegistryEntry> GetMatchingServices(const Matching&) override { return {}; }
  RegistryEntry EntryFromPath(std::string_view) override { return {}; }
  std::optional<Property> GetProperty(RegistryEntry, std::string_view) override { return {}; }
  std::optional<Property> SearchProperty(RegistryEntry, std::string_view, Plane,
                                         uint32_t) override {
    return {};
  }
  std::optional<PropertyDictionary> GetProperties(RegistryEntry) override { return {}; }
  std::optional<std::string> GetPath(RegistryEntry, Plane) override { return {}; }
  std::optional<std::string> GetName(RegistryEntry) override { return {}; }
  std::optional<std::string> GetClassName(RegistryEntry) override { return {}; }
  RegistryEntry GetParent(RegistryEntry, Plane) override { return {}; }
  std::vector<RegistryEntry> GetChildren(RegistryEntry, Plane) override { return {}; }
  // nullptr means no iterator is created, and AddNotification discards its handler, so callers
  // must check the result before using it.
  std::unique_ptr<RegistryIterator> CreateIterator(Plane, uint32_t) override { return nullptr; }
  std::unique_ptr<RegistryIterator> AddNotification(NotificationKind, const Matching&,
                                                    std::function<void(RegistryIterator&)>) override {
    return nullptr;
  }
};

class UnavailableDiskArbitration : public DiskArbitration {
 public:
  // Start fails, and every handler passed to the On... methods is dropped, so no disk event is
  // ever reported.
  int Start() override { return kUnavailable; }
  void OnDiskAppearedComplete(std::function<void(const DiskAppearedComplete&)>) override {}
  void OnDiskAppearedWithMountpoint(std::function<void(const DiskAppearedWithMountpoint&)>) override {}
  void OnDiskChanged(std::function<void(const DiskChanged&)>) override {}
  void OnUnmountPre(std::function<void(const std::string&, uint32_t)>) override {}
  void OnUnmountPost(std::function<void(const std::string&, int32_t, int32_t)>) override {}
  void OnEjectPre(std::function<void(const std::string&, uint32_t)>) override {}
  void OnEjectPost(std::function<void(const std::string&, int32_t, int32_t)>) override {}
  void OnNotificationComplete(std::function<void(uint32_t)>) override {}
  void OnUnrecognizedDisk(std::function<void(const UnrecognizedDisk&)>) override {}
  // Every request and acknowledgement fails with kUnavailable without touching any state.
  int UpdateClientFlags() override { return kUnavailable; }
  int ClientHandlesUnrecognizedDisks(uint32_t, int32_t) override { return kUnavailable; }
  int ClientWillHandleUnrecognizedDisk(std::string_view, int32_t) override { return kUnavailable; }
  int RequestMount(std::string_view) override { return kUnavailable; }
  int RequestUnmount(std::string_view, uint32_t) override { return kUnavailable; }
  int RequestDiskChange(std::string_view, std::string_view, uint32_t) override { return kUnavailable; }
  int UnmountPreNotifyAck(std::string_view, int32_t) override { return kUnavailable; }
  int EjectPreNotifyAck(std::string_view, int32_t) override { return kUnavailable; }
};

class UnavailableRawDevices : public RawDevices {
 public:
  std::unique_ptr<RawDevice> Open(std::string_view, int) override {
    // errno is set because a nullptr result alone does not say why the open failed.
    errno = ENODEV;
    return nullptr;
  }
};

class UnavailableAuthority : public Authority {
 public:
  // No right is ever held, and nothing is executed or created; the out-parameters of the methods
  // below are left untouched.
  bool HoldsRight(const AuthorizationExternalForm&, std::string_view, std::string_view) override {
    return false;
  }
  int ExecuteWithPrivileges(const AuthorizationExternalForm&, const std::string&,
                            const std::vector<std::string>&, pid_t*, int*) override {
    return kUnavailable;
  }
  int CopyPrivilegedReference(AuthorizationExternalForm*) override { return kUnavailable; }
  int CreateAuthorization(std::string_view, std::string_view, const std::vector<std::string>&,
                          AuthorizationExternalForm*) override {
    return kUnavailable;
  }
};

class UnavailableFirmware : public Firmware {
 public:
  // Reads find no variable, and writes fail.
  std::optional<std::string> GetVariable(std::string_view) override { return {}; }
  int SetVariable(std::string_view, std::string_view) override { return kUnavailable; }
};

class UnavailableFileReferences : public FileReferences {
 public:
  // Returns ENODEV rather than kUnavailable, because these methods return errno values; the
  // out-parameter is not cleared.
  int MakeReference(std::string_view, FileReference*) override { return ENODEV; }
  int ResolveAlias(const FileAlias&, FileReference*) override { return ENODEV; }
};

class UnavailableDriverClients : public DriverClients {
 public:
  IOReturn Open(std::string_view, uint64_t* connection) override {
    *connection = 0;
    return kIOReturnNotFound;
  }
  IOReturn Call(uint64_t, uint32_t, const void*, size_t, void*, size_t* output_size) override {
    // output_size may be null; when it is given, it reports zero output bytes.
    if (output_size != nullptr) *output_size = 0;
    return kIOReturnNotOpen;
  }
  IOReturn Close(uint64_t) override { return kIOReturnNotOpen; }
};

}  // namespace platform
