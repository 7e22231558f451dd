/*
 * Turns a command line into one call on a MirovaneTool session. CLI11 parses a single verb, or
 * "driver" with one sub-verb, into local variables shared by all verbs. The tool folder, user and
 * timeout start the Session. Every verb outside a look-only set first authenticates with a
 * password that ReadPassword obtains. The parsed options are packed into a VolumeSpec and passed
 * on to the matching operation function. Parse errors, a missing folder, a failed start and a bad
 * size return 2, and otherwise the operation's own status is returned.
 */
#include "client/app/app.h"

#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/app/operations.h"
#include "client/app/texts.h"
#include "tool/model/mirovane_error.h"

namespace mirovane_client {
namespace {

// The password from MIROVANE_PASSWORD, else asked for on the terminal without
// echo, else the first line of standard input.
std::string ReadPassword(const std::string& user, std::FILE* err) {
  // When the environment variable is set, it is used as-is and nothing is prompted.
  if (const char* given = std::getenv("MIROVANE_PASSWORD")) return given;
  std::string password;
  if (::isatty(STDIN_FILENO)) {
    std::fprintf(err, "Password for %s: ", user.c_str());
    std::fflush(err);
    // Echo is switched off only if the current terminal settings could be read, so that they can
    // be put back after the line is read.
    termios saved{};
    const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
      termios silent = saved;
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::getline(std::cin, password);
    if (quiet) (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter key was not echoed, so the newline is printed here to keep later output on a fresh
    // line.
    std::fprintf(err, "\n");
  } else {
    // Without a terminal, e.g. with a pipe, the first line is taken as the password.
    std::getline(std::cin, password);
  }
  return password;
}

// Maps the names CLI11 accepts to the values VolumeSpec carries. "single" maps to kRAIDLevelNone.
const std::map<std::string, int32_t> kLevels = {
    {"mirror", kRAIDLevelMirror}, {"stripe", kRAIDLevelStripe}, {"single", kRAIDLevelNone}};
const std::map<std::string, uint32_t> kFormats = {{"hfs+", 0}, {"hfsx", 1}, {"ufs", 2}};
const std::map<std::string, uint32_t> kOptimizations = {
    {"workstation", kOptimizationWorkstation}, {"server", kOptimizationServer},
    {"video", kOptimizationDigitalVideo}, {"audio", kOptimizationDigitalAudio}};

// A size with an optional unit: 512, 100M, 2G.
bool ParseBytes(const std::string& text, uint64_t* out) {
  // Example "100M": strtoull gives 100 and leaves "M", so the shift is 20 and the result is
  // 104857600.
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // An empty text or one with no leading digits, such as "M", is refused.
  if (text.empty() || end == text.c_str()) return false;
  const std::string unit(end);
  // The unit must be exactly one of these letters, so "100MB" gives -1 and is refused.
  const int shift = unit.empty() ? 0 : unit == "K" || unit == "k" ? 10 : unit == "M" || unit == "m" ? 20
                  : unit == "G" || unit == "g" ? 30 : unit == "T" || unit == "t" ? 40 : -1;
  // The value must fit after the shift. With G (shift 30), anything above 2^34 - 1 is refused.
  if (shift < 0 || value > (UINT64_MAX >> shift)) return false;
  *out = static_cast<uint64_t>(value) << shift;
  return true;
}

}  // namespace

int RunClient(int argc, const char* const* argv, platform::Host& host, const char* toolFolder, std::FILE* out,
              std::FILE* err) {
  CLI::App app{"mirovane: prepare disks and make and keep RAID volumes on this machine"};
  // Exactly one verb is required, so get_subcommands().front() below always has an element.
  app.require_subcommand(1);
  app.fallthrough();  // the global options may follow the verb
  // Precedence runs from the toolFolder argument, to MIROVANE_TOOL_FOLDER, to --tool-folder. CLI11
  // writes the variable only when the option is given.
  std::string folder = toolFolder != nullptr ? toolFolder : "";
  if (const char* env = std::getenv("MIROVANE_TOOL_FOLDER")) folder = env;
  std::string user = "admin";
  if (const char* env = std::getenv("MIROVANE_USER")) user = env;
  bool noWait = false, json = false;
  // The longest wait defaults to one hour, and --timeout must be positive.
  double waitSeconds = 3600;
  app.add_option("--tool-folder", folder, "where MirovaneTool lies");
  app.add_option("--user", user, "the administrator to authenticate as (default admin)");
  app.add_flag("--no-wait", noWait, "return as soon as the tool took the command");
  app.add_flag("--json", json, "print lists and answers as JSON");
  app.add_option("--timeout", waitSeconds, "the longest to wait for an operation, in seconds")
      ->check(CLI::PositiveNumber);

  // All verbs bind to these same variables. Only one verb is parsed, so each variable holds either
  // that verb's value or its default.
  std::vector<std::string> disks, rest;
  std::string disk, volume, name, setting, format = "hfs+", optimize = "workstation", size, onOff;
  bool quick = false, mirror = false, stripe = false, single = false, noJournal = false, keepMirror = false;
  // The default chunk is 64 KiB. --chunk allows 4096 up to 1 << 24 bytes.
  uint32_t chunk = 65536;
  double seconds = 0;

  app.add_subcommand("list", "show disks and volumes");
  app.add_subcommand("events", "show the events of this session's first list");
  app.add_subcommand("watch", "follow disks, volumes and events as they change")
      ->add_option("--for", seconds, "stop after this many seconds (default: until interrupted)");
  auto* init = app.add_subcommand("init", "initialise disks for RAID volumes (erases them)");
  init->add_option("disks", disks, "disks, as diskN")->required();
  auto* convert = app.add_subcommand("convert", "convert a disk to this system's layout");
  convert->add_option("disk", disk)->required();
  auto* zero = app.add_subcommand("zero", "zero a disk");
  zero->add_option("disk", disk)->required();
  zero->add_flag("--quick", quick, "only the start of the disk");
  app.add_subcommand("blink", "blink disks' activity lights")->add_option("disks", disks)->required();
  app.add_subcommand("stop", "stop blinking");
  app.add_subcommand("partitions", "list a disk's partitions")->add_option("disk", disk)->required();
  app.add_subcommand("update", "update disks' status records")->add_option("disks", disks)->required();
  app.add_subcommand("clear-counters", "clear a disk's or volume's I/O counters")->add_option("object", disk)->required();
  app.add_subcommand("cancel", "cancel what a disk or volume is doing")->add_option("object", disk)->required();

  auto* create = app.add_subcommand("create", "create a volume across disks");
  // require_option(1) makes exactly one of --mirror, --stripe and --single mandatory for create.
  auto* levels = create->add_option_group("level");
  levels->add_flag("--mirror", mirror);
  levels->add_flag("--stripe", stripe);
  levels->add_flag("--single", single, "a non-RAID volume of this system");
  levels->require_option(1);
  create->add_option("--name", name, "the volume's name")->required();
  create->add_option("--size", size, "bytes, or with K, M, G, T (default: as large as the disks allow)");
  create->add_option("--chunk", chunk, "stripe chunk in bytes")->check(CLI::Range(4096u, 1u << 24));
  create->add_option("--format", format)->check(CLI::IsMember({"hfs+", "hfsx", "ufs"}));
  create->add_flag("--no-journal", noJournal);
  create->add_option("--optimize", optimize)->check(CLI::IsMember({"workstation", "server", "video", "audio"}));
  create->add_option("disks", disks)->required();

  app.add_subcommand("delete", "delete a volume")->add_option("volume", volume)->required();
  auto* erase = app.add_subcommand("erase", "make a new file system on a volume");
  erase->add_option("volume", volume)->required();
  erase->add_option("--name", name, "the new name (default: the old one)");
  erase->add_option("--format", format)->check(CLI::IsMember({"hfs+", "hfsx", "ufs"}));
  erase->add_flag("--no-journal", noJournal);
  erase->add_option("--optimize", optimize)->check(CLI::IsMember({"workstation", "server", "video", "audio"}));
  app.add_subcommand("mount", "mount a volume")->add_option("volume", volume)->required();
  auto* toMirror = app.add_subcommand("to-mirror", "make a volume a mirror with these disks as secondaries");
  toMirror->add_option("volume", volume)->required();
  toMirror->add_option("disks", disks)->required();
  auto* addSecondary = app.add_subcommand("add-secondary", "add secondary disks to a mirror");
  addSecondary->add_option("volume", volume)->required();
  addSecondary->add_option("disks", disks)->required();
  app.add_subcommand("to-nonraid", "make a volume of this system a plain one")->add_option("volume", volume)->required();
  app.add_subcommand("rebuild", "rebuild a mirror's out-of-date members")->add_option("volume", volume)->required();
  app.add_subcommand("remove-missing", "let a mirror forget its missing members")->add_option("volume", volume)->required();
  auto* primary = app.add_subcommand("set-primary", "make a member the mirror's primary");
  primary->add_option("volume", volume)->required();
  primary->add_option("disk", disk)->required();
  auto* split = app.add_subcommand("split", "split members off a mirror as a new volume");
  split->add_option("volume", volume)->required();
  split->add_option("disks", disks)->required();
  split->add_option("--name", name, "the new volume's name")->required();
  split->add_flag("--keep-mirror", keepMirror, "the split-off members stay a mirror");
  auto* journaling = app.add_subcommand("journaling", "switch a volume's journal on or off");
  journaling->add_option("volume", volume)->required();
  journaling->add_option("state", onOff)->required()->check(CLI::IsMember({"on", "off"}));
  auto* optimization = app.add_subcommand("optimize", "set what a volume is optimised for");
  optimization->add_option("volume", volume)->required();
  optimization->add_option("use", optimize)->required()->check(CLI::IsMember({"workstation", "server", "video", "audio"}));

  auto* driver = app.add_subcommand("driver", "the kernel driver");
  driver->require_subcommand(1);
  driver->fallthrough();
  driver->add_subcommand("install", "install the driver beside this tool onto the startup disk");
  driver->add_subcommand("installed", "whether the driver is installed");
  driver->add_subcommand("running", "whether the driver runs");
  driver->add_subcommand("versions", "installed, running and interface versions");
  auto* prefs = driver->add_subcommand("preferences", "show or set the driver's preferences");
  // Settings left empty mean preferences are shown. Any NAME=VALUE means they are set.
  prefs->add_option("settings", rest, "NAME=VALUE to set");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports through exceptions; they end here as an exit status.
    std::ostringstream text, errors;
    // app.exit writes help or the error into the streams and returns 0 for --help. Any nonzero
    // status becomes 2.
    const int status = app.exit(e, text, errors);
    std::fputs(text.str().c_str(), out);
    std::fputs(errors.str().c_str(), err);
    return status == 0 ? 0 : 2;
  }
  CLI::App* verb = app.get_subcommands().front();
  const std::string command = verb->get_name();
  // Checked after parsing, so --help and usage errors work without a tool folder.
  if (folder.empty()) {
    std::fprintf(err, "mirovane: no tool folder: give --tool-folder or MIROVANE_TOOL_FOLDER\n");
    return 2;
  }

  // The session must start before authentication, because authentication goes through it.
  Session session(host, {folder, waitSeconds});
  if (!session.Start()) {
    std::fprintf(err, "mirovane: %s\n", session.error().c_str());
    return 2;
  }
  // Everything but looking needs the administrator right.
  static const char* const kLookOnly[] = {"list", "events", "watch", "blink", "stop", "partitions",
                                          "clear-counters", "mount"};
  bool looking = std::find(std::begin(kLookOnly), std::end(kLookOnly), command) != std::end(kLookOnly);
  if (command == "driver") {
    const std::string what = verb->get_subcommands().front()->get_name();
    // Under driver, only install and preferences with settings need the administrator right.
    looking = what != "install" && !(what == "preferences" && !rest.empty());
  }
  // ReadPassword is called only for verbs that change something, because && skips it when looking
  // is true.
  if (!looking && !session.Authenticate(user, ReadPassword(user, err))) {
    std::fprintf(err, "mirovane: %s is not an administrator of this machine, or the password is wrong\n",
                 user.c_str());
  }

  // JSON output keeps progress quiet so the output stays parseable. Otherwise ModeFor chooses a
  // mode from out.
  ProgressView progress(out, json ? ProgressView::Mode::kQuiet : ProgressView::ModeFor(out));
  OperationContext c{session, out, err, progress, !noWait, json};
  VolumeSpec spec;
  // If neither --mirror nor --stripe is given, the level is kRAIDLevelNone, which is also what
  // --single means.
  spec.level = mirror ? kRAIDLevelMirror : stripe ? kRAIDLevelStripe : kRAIDLevelNone;
  spec.name = name;
  spec.chunk = chunk;
  // at() finds its key because IsMember limits --format and --optimize to these names, and the
  // defaults are among them.
  spec.format = kFormats.at(format);
  spec.journaled = !noJournal;
  spec.optimization = kOptimizations.at(optimize);
  // The size is checked for every verb but only when given. A bad size returns 2 before any
  // operation runs.
  if (!size.empty() && !ParseBytes(size, &spec.bytes)) {
    std::fprintf(err, "mirovane: %s is not a size\n", size.c_str());
    return 2;
  }

  // Each branch returns the operation's own exit status, and only the parsed verb's branch is
  // taken.
  if (command == "list") return ListOperation(c);
  if (command == "events") return EventsOperation(c);
  if (command == "watch") return WatchOperation(c, seconds);
  if (command == "init") return InitializeDisks(c, disks);
  if (command == "convert") return ConvertDisk(c, disk);
  if (command == "zero") return ZeroDisk(c, disk, quick);
  if (command == "blink") return BlinkDisks(c, disks);
  if (command == "stop") return StopBlinking(c);
  if (command == "partitions") return ShowPartitions(c, disk);
  if (command == "update") return UpdateStatusRecords(c, disks);
  if (command == "clear-counters") return ClearCounters(c, disk);
  if (command == "cancel") return CancelOperation(c, disk);
  if (command == "create") return CreateVolume(c, spec, disks);
  if (command == "delete") return DeleteVolume(c, volume);
  if (command == "erase") return EraseVolume(c, volume, spec);
  if (command == "mount") return MountVolume(c, volume);
  if (command == "to-mirror") return AddMembers(c, kCmdConvertToMirror, volume, disks);
  if (command == "add-secondary") return AddMembers(c, kCmdAddSecondaryDisks, volume, disks);
  if (command == "to-nonraid") return SimpleVolumeCommand(c, kCmdConvertToNonRAID, volume);
  if (command == "rebuild") return SimpleVolumeCommand(c, kCmdRebuildVolume, volume);
  if (command == "remove-missing") return SimpleVolumeCommand(c, kCmdRemoveMissingSecondaryDisks, volume);
  if (command == "set-primary") return SetPrimary(c, volume, disk);
  if (command == "split") return SplitMirror(c, volume, disks, name, keepMirror);
  if (command == "journaling") return SetJournaling(c, volume, onOff == "on");
  if (command == "optimize") return SetOptimization(c, volume, kOptimizations.at(optimize));
  // Every other verb has returned by now, so the verb is driver, and its require_subcommand(1)
  // guarantees a sub-verb here.
  const std::string what = verb->get_subcommands().front()->get_name();
  if (what == "install") return DriverInstall(c);
  if (what == "installed") return DriverQuestion(c, kCmdIsDriverInstalled);
  if (what == "running") return DriverQuestion(c, kCmdIsDriverRunning);
  if (what == "versions") return DriverVersions(c);
  return rest.empty() ? DriverPreferencesGet(c) : DriverPreferencesSet(c, rest);
}

}  // namespace mirovane_client
