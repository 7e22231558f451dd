/*
 * Runs the tool for the client. Start launches it and starts its watcher, then lists until every
 * disk in the registry appears and is idle, or until 30 seconds pass. Refresh fetches the disk and
 * volume list, attaches disk names and hands both to the list state. Send issues a command,
 * authorised with the form kept by Authenticate when asked. WaitFor then keeps refreshing until a
 * failure event from that command for the watched objects settles, or until `done` accepts the
 * list, and draws progress while it waits.
 */
#include "client/app/session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "client/app/texts.h"
#include "tool/disks/disk_state.h"

namespace mirovane_client {
namespace {

constexpr auto kListPause = std::chrono::milliseconds(250);
constexpr uint32_t kListCapacity = 1u << 20;  // one request for lists of up to ~3000 disks

// A disk stays busy while it is not idle or its progress is under 100, so an idle disk at 40%
// still counts.
bool DiskBusy(const DiskRec& d) { return d.diskState != kDiskIdle || d.progress < 100; }

bool VolumeBusy(const VolumeRec& v) {
  const VolumeState state = v.state;
  // Any action bit in the state, or progress under 100, keeps the volume busy.
  return (state & kVolumeActionBitsMask) != 0 || v.progress < 100;
}

}  // namespace

Session::~Session() {
  if (started_) (void)tool_.Quit(10);
}

bool Session::Start() {
  client::ToolOptions options;
  options.toolPath = options_.toolFolder + "/MirovaneTool";
  options.workingDirectory = options_.toolFolder;
  if (!tool_.Start(options)) {
    error_ = "cannot start " + options.toolPath + ": " + tool_.error();
    return false;
  }
  // Set before the watcher starts, so the destructor quits the tool even when the step below
  // fails.
  started_ = true;
  if (!tool_.SetPathname(options_.toolFolder + "/") || !tool_.StartSpot()) {
    error_ = "the tool did not start its watcher: " + tool_.error();
    return false;
  }
  // The watcher reports the disks at once; each is then read. The first list a
  // person sees should hold them all.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Names are reread on every round, so a disk that enters the registry during startup raises
    // DiskCount.
    names_.Refresh();
    if (!Refresh()) return false;
    if (ToolListsEveryDisk()) return true;
    // Running out of time is not a failure: the session starts with a partial list.
    if (std::chrono::steady_clock::now() > deadline) return true;  // show what there is
    std::this_thread::sleep_for(kListPause);
  }
}

bool Session::ToolListsEveryDisk() const {
  const std::vector<DiskRec>& disks = list_.disks();
  // The tool may list more disks than the registry names, but never fewer.
  return disks.size() >= names_.DiskCount() && std::none_of(disks.begin(), disks.end(), DiskBusy);
}

bool Session::Authenticate(const std::string& user, const std::string& password) {
  platform::AuthorizationExternalForm form{};
  authenticated_ =
      host_.authority().CreateAuthorization(user, password, {platform::kRightAdmin}, &form) == 0;
  // A failed attempt clears the form, so later authorised commands carry no earlier authorisation.
  form_ = authenticated_ ? form : platform::AuthorizationExternalForm{};
  return authenticated_;
}

bool Session::Refresh() {
  client::DiskVolumeList reply;
  if (!tool_.GetList(&reply, kListCapacity)) {
    error_ = "the tool did not answer: " + tool_.error();
    return false;
  }
  // The registry is read again only when the tool lists a disk it did not list
  // before (one plugged in since), not on every list of a disk that has no name.
  std::vector<DriverObjectRef> refs;
  for (const DiskRec& d : reply.disks) refs.push_back(d.object);
  // The vector comparison depends on order, so a list that only reorders the same disks also
  // rereads the registry.
  if (refs != named_refs_) {
    names_.Refresh();
    named_refs_ = std::move(refs);
  }
  std::vector<std::string> diskNames;
  for (const DiskRec& d : reply.disks) diskNames.push_back(names_.NameOf(d));
  list_.Take(reply, diskNames);
  return true;
}

std::optional<DriverObjectRef> Session::Disk(const std::string& name) {
  std::optional<DriverObjectRef> ref = names_.Find(name, list_.disks(), &error_);
  if (!ref) {
    names_.Refresh();
    // A name not found is retried once against a fresh registry, and error_ then holds the second
    // attempt's message.
    ref = names_.Find(name, list_.disks(), &error_);
  }
  return ref;
}

std::optional<DriverObjectRef> Session::Volume(const std::string& name) {
  return list_.FindVolumeNamed(name, &error_);
}

std::optional<int32_t> Session::Send(ApplicationCommandID command, bool authorised, const std::string& params,
                                     uint32_t replyCapacity, std::string* reply) {
  const std::optional<int32_t> word =
      authorised ? tool_.AuthorizedCommand(command, form_, params, replyCapacity, reply)
                 : tool_.Command(command, params, replyCapacity, reply);
  // Only a missing reply sets error_. A status word, including a failure code, goes back to the
  // caller.
  if (!word) error_ = "the tool did not answer: " + tool_.error();
  return word;
}

Outcome Session::WaitFor(ApplicationCommandID command, const std::vector<DriverObjectRef>& watched,
                         const std::function<bool(const ListState&)>& done, ProgressView& progress,
                         const std::vector<DriverObjectRef>& related) {
  // Events before the mark are never examined, so failures from earlier commands cannot end this
  // wait.
  const size_t mark = EventMark();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.waitSeconds);
  auto concerns = [&](const DriverObjectRef& ref) {
    return std::find(watched.begin(), watched.end(), ref) != watched.end() ||
           std::find(related.begin(), related.end(), ref) != related.end();
  };
  Outcome outcome;
  for (;;) {
    if (!Refresh()) {
      progress.Finish();
      return {-1, error_};
    }
    const std::vector<MirovaneEventRec>& events = list_.events();
    // Only the first matching failure is kept. The partition-ready and zero-complete codes mark
    // completions, not failures.
    for (size_t i = mark; i < events.size() && outcome.code == 0; ++i) {
      const MirovaneEventRec& e = events[i];
      const bool completion = e.error == kMirovanePartitionInfoReady || e.error == kMirovaneZeroComplete;
      if (e.command == command && e.error != 0 && !completion && (concerns(e.first) || concerns(e.second))) {
        outcome = {e.error, list_.EventText(e)};
      }
    }
    bool busy = false;
    for (const DriverObjectRef& ref : watched) {
      if (const DiskRec* d = list_.FindDisk(ref); d != nullptr && DiskBusy(*d)) {
        // Only the first busy watched object is drawn on each pass.
        if (!busy) progress.Show(list_.ObjectName(ref), DiskStateText(d->diskState), d->progress);
        busy = true;
      } else if (const VolumeRec* v = list_.FindVolume(ref); v != nullptr && VolumeBusy(*v)) {
        if (!busy) progress.Show(list_.ObjectName(ref), VolumeStateText(v->state), v->progress);
        busy = true;
      }
    }
    // A failure is returned only once no watched object is busy, and `done` is consulted only
    // while no failure has been seen.
    if (outcome.code != 0 && !busy) break;
    if (outcome.code == 0 && done(list_)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      progress.Finish();
      // Code -1 here and at the refresh failure means no outcome was learned, as opposed to a tool
      // error code.
      return {-1, "gave up waiting for the outcome"};
    }
    std::this_thread::sleep_for(kListPause);
  }
  progress.Finish();
  return outcome;
}

}  // namespace mirovane_client
