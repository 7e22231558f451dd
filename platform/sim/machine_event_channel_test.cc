#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/machine_connection.h"
#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"
#include "platform/sim/poll_run_loop.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

// A daemon of one connection: accepts it, takes one request and answers it with the
// events given, in order.
class OneShotDaemon {
 public:
  OneShotDaemon(const std::string& root, std::vector<PropertyDictionary> events) {
    ::mkdir(machine::RunFolder(root).c_str(), 0755);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = machine::SocketPath(root);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    thread_ = std::thread([this, events = std::move(events)] {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      wire::FrameReader reader;
      std::string body;
      std::vector<int> fds;
      if (wire::ReadFrame(fd, &reader, &body, &fds, 10000) == 0) {
        for (const PropertyDictionary& e : events) {
          (void)wire::SendAll(fd, wire::EncodeFrame(Property::Dictionary(e)), -1, 10000);
        }
      }
      // Held open until the client is done, so that nothing ends the stream early.
      char byte;
      (void)::read(fd, &byte, 1);
      ::close(fd);
    });
  }
  ~OneShotDaemon() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

 private:
  int listen_fd_ = -1;
  std::thread thread_;
};

PropertyDictionary Event(const char* name) {
  return {{machine::kEvent, Property::String(name)}};
}

// A client that removed its handler (as a session being torn down does) must drop
// the events still on their way to it; the sentinel after them shows they were
// dispatched past.
TEST(MachineEventChannelTest, EventsWhoseHandlerWasRemovedAreDropped) {
  testing::TempDir root;
  OneShotDaemon daemon(root.path(), {Event("removed"), Event("removed"), Event("sentinel")});
  PollRunLoop loop;
  auto channel = std::make_shared<MachineEventChannel>(root.path(), loop);
  int removed_calls = 0;
  bool sentinel = false;
  channel->SetHandler("removed", [&](const PropertyDictionary&) { ++removed_calls; });
  channel->SetHandler("removed", nullptr);
  channel->SetHandler("sentinel", [&](const PropertyDictionary&) {
    sentinel = true;
    loop.Stop();
  });
  ASSERT_EQ(channel->Send(machine::MakeRequest(machine::kMachineStatus)), 0);
  ASSERT_EQ(loop.Run(), 0);
  EXPECT_TRUE(sentinel);
  EXPECT_EQ(removed_calls, 0);
  channel.reset();
}

}  // namespace
}  // namespace platform
