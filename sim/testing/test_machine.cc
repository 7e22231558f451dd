/*
 * Runs a simulated machine for end-to-end tests. The constructor creates a machine root in a
 * temporary folder, then starts the daemon as a child of the test process, and the destructor
 * stops it. Disk, authorisation and fault helpers go through a MachineControl bound to the same
 * root and report errors as gtest failures instead of returning them. Run spawns a program with
 * the machine's environment and pumps its pipes against a deadline. RunUntil and WaitUntil poll a
 * condition, one on a host's run loop and one on the calling thread.
 */
#include "sim/testing/test_machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/child_process.h"
#include "sim/machine/machine_description.h"

namespace sim::testing {
namespace {

// The monotonic clock keeps deadlines unaffected by changes to the wall clock.
double Monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& done, double timeout_seconds) {
  const double deadline = Monotonic() + timeout_seconds;
  while (Monotonic() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline means a zero timeout still tests `done()` once.
  return done();
}

bool RunUntil(platform::Host& host, const std::function<bool()>& done, double timeout_seconds) {
  // Work queued on the loop may outlive this call (it runs on the next Run()), so it
  // holds the state it needs and does nothing once the wait is over.
  struct State {
    std::atomic<bool> finished{false};
    bool held = false;
    std::function<bool()> done;
    double deadline = 0;
  };
  auto state = std::make_shared<State>();
  state->done = done;
  state->deadline = Monotonic() + timeout_seconds;
  platform::RunLoop& loop = host.run_loop();
  // Posts a check to the loop every 5 ms from another thread. `done()` thus runs on the loop's
  // thread, and the deadline is noticed even when nothing else wakes the loop.
  std::thread ticker([state, &loop] {
    while (!state->finished.load()) {
      loop.Perform([state, &loop] {
        if (state->finished.load()) return;
        state->held = state->done();
        if (state->held || Monotonic() > state->deadline) {
          state->finished.store(true);
          loop.Stop();
        }
      });
      ::usleep(5000);
    }
  });
  loop.Run();
  // The ticker may still be inside Perform; setting `finished` first ends its loop before the
  // join, and any check already queued returns at once.
  state->finished.store(true);
  ticker.join();
  return state->held;
}

std::string TestMachine::ControlProgram() { return MIROVANE_MACHINE_PROGRAM; }

TestMachine::TestMachine(TestMachineOptions options)
    : options_(options), control_(std::make_unique<MachineControl>(dir_.path())) {
  CreateOptions create;
  create.disk_count = options_.disk_count;
  create.disk_size = options_.disk_size;
  create.driver = options_.driver;
  create.users = options_.users;
  std::string tools = ControlProgram();
  // The tools sit beside the control program, so "/x/bin/ctl" gives "/x/bin/tools".
  create.tools_folder = tools.substr(0, tools.rfind('/')) + "/tools";
  std::string error;
  if (CreateMachineRoot(dir_.path(), create, &error) != 0) {
    ADD_FAILURE() << "cannot create the machine: " << error;
    // Without a machine the daemon is not started, so `up()` stays false.
    return;
  }
  if (options_.start) Start();
}

TestMachine::~TestMachine() { Stop(); }

bool TestMachine::Start() {
  if (daemon_ != 0) return true;
  StartOptions start;
  start.executable = ControlProgram();
  start.time_scale = options_.time_scale;
  // The daemon ends with the test process, and it is not detached so that Stop can reap it with
  // waitpid.
  start.exit_with = ::getpid();
  start.detach = false;
  std::string error;
  pid_t pid = 0;
  if (StartDaemon(dir_.path(), start, &pid, &error) != 0) {
    ADD_FAILURE() << "cannot start the machine: " << error;
    return false;
  }
  daemon_ = pid;
  return true;
}

bool TestMachine::Stop() {
  if (daemon_ == 0) return true;
  std::string error;
  int status = StopDaemon(dir_.path(), 15, &error);
  ::waitpid(daemon_, nullptr, 0);
  daemon_ = 0;
  if (status != 0) ADD_FAILURE() << "the machine did not stop cleanly: " << error;
  return status == 0;
}

std::string TestMachine::CreateImage(const std::string& name, int64_t size) {
  std::string path = dir_.Sub("disks/" + name);
  int e = CreateBlankImage(path, size);
  if (e != 0) ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(e);
  return path;
}

std::string TestMachine::AttachDisk(const std::string& image, const std::string& bus,
                                    std::optional<int64_t> unit,
                                    const platform::PropertyDictionary& properties) {
  std::string bsd, error;
  if (control_->Attach(image, bus, unit, properties, &bsd, &error) != 0) {
    ADD_FAILURE() << "cannot attach " << image << " to " << bus << ": " << error;
    return "";
  }
  return bsd;
}

bool TestMachine::DetachDisk(const std::string& bsd) {
  std::string error;
  if (control_->Detach(bsd, &error) != 0) {
    ADD_FAILURE() << "cannot detach " << bsd << ": " << error;
    return false;
  }
  return true;
}

platform::AuthorizationExternalForm TestMachine::IssueAuthorization(
    const std::vector<std::string>& rights) {
  platform::AuthorizationExternalForm form{};
  std::string error;
  if (control_->IssueAuthorization(rights, &form, &error) != 0) {
    ADD_FAILURE() << "cannot issue an authorisation: " << error;
  }
  return form;
}

int64_t TestMachine::AddFault(const platform::PropertyDictionary& spec) {
  int64_t id = 0;
  std::string error;
  if (control_->AddFault(spec, &id, &error) != 0) ADD_FAILURE() << "cannot arm the fault: " << error;
  return id;
}

int64_t TestMachine::FaultFired(int64_t id) {
  for (const platform::Property& f : control_->Faults()) {
    const platform::Property* fid = f.Find("id");
    const platform::Property* fired = f.Find("fired");
    // Finds the entry whose "id" matches; an unknown id or an entry without "fired" counts as 0.
    if (fid != nullptr && fired != nullptr && fid->AsInteger() == id) return fired->AsInteger().value_or(0);
  }
  return 0;
}

int64_t TestMachine::HoldRegistryNotifications(const std::string& bsd, double seconds) {
  platform::PropertyDictionary spec = {
      {"kind", platform::Property::String("hold-registry-notifications")}};
  // An empty `bsd` leaves out "device", which holds for every new medium, and no "seconds" means
  // no timer.
  if (!bsd.empty()) spec["device"] = platform::Property::String(bsd);
  if (seconds > 0) spec["seconds"] = platform::Property::Real(seconds);
  return AddFault(spec);
}

bool TestMachine::ReleaseRegistryNotifications(const std::string& bsd) {
  std::string error;
  std::optional<std::string> device;
  if (!bsd.empty()) device = bsd;
  if (control_->ReleaseRegistryNotifications(device, &error) != 0) {
    ADD_FAILURE() << "cannot release the registry notifications: " << error;
    return false;
  }
  return true;
}

RunResult TestMachine::Run(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input, double timeout_seconds,
                           const std::map<std::string, std::string>& env,
                           const std::string& working_directory) {
  RunResult result;
  platform::ChildSpec spec;
  spec.path = program;
  spec.working_directory = working_directory;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> environment;
  // Inherits the test's environment, split at the first '=' so values that contain '=' survive.
  // The machine variables override it, and `env` overrides both.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string pair = *e;
    size_t equals = pair.find('=');
    if (equals != std::string::npos) environment[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  environment["MIROVANE_MACHINE"] = dir_.path();
  environment["MIROVANE_TIME_SCALE"] = std::to_string(options_.time_scale);
  for (const auto& [k, v] : env) environment[k] = v;
  spec.environment = std::move(environment);

  int in[2], out[2], err[2];
  if (platform::MakePipe(in) != 0 || platform::MakePipe(out) != 0 || platform::MakePipe(err) != 0) {
    ADD_FAILURE() << "no pipes";
    return result;
  }
  spec.stdin_fd = in[0];
  spec.stdout_fd = out[1];
  spec.stderr_fd = err[1];
  pid_t child = platform::SpawnChild(spec);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  } else {
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  double deadline = Monotonic() + timeout_seconds;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    double left = deadline - Monotonic();
    if (left <= 0) {
      result.timed_out = true;
      ::kill(child, SIGKILL);
      break;
    }
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {in[1], POLLOUT, 0}};
    // A descriptor of -1 is ignored by poll. The extra millisecond stops a rounded-down wait from
    // becoming zero: 0.4 ms left gives 0 + 1 = 1 ms.
    if (::poll(fds, 3, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) break;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in[1] >= 0 && fds[2].revents != 0) {
      ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Stdin closes after the last byte or on a failed write. EAGAIN also counts as a failure,
      // since only `n < 0` is tested.
      if (n < 0 || written == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  platform::ChildResult ended = platform::WaitForChild(child);
  if (ended.outcome == platform::ChildOutcome::kExited) result.exit_status = ended.exit_code;
  if (ended.outcome == platform::ChildOutcome::kSignaled) result.signal = ended.signal;
  return result;
}

std::unique_ptr<platform::MachineHost> TestMachine::NewHost() const {
  // Each call gives an independent host with the machine's current time scale.
  return std::make_unique<platform::MachineHost>(dir_.path(), options_.time_scale);
}

}  // namespace sim::testing
