/*
 * Shows the session's disks, volumes and events, as column tables or as JSON. Watch polls the
 * session every 250 ms. It prints a line only for objects whose state line changed, appeared or
 * disappeared since the last pass, followed by any events not yet printed.
 */
#include "client/app/operations.h"

#include <chrono>
#include <map>
#include <thread>

#include "client/app/operation_support.h"
#include "client/app/texts.h"

namespace mirovane_client {

using client::Bytes;
using client::RefBytes;

int ListOperation(OperationContext& c) {
  const ListState& l = c.session.list();
  if (c.json) return Say(c, l.ToJson().dump(2));
  // The disk table and the volume table are separated by one blank line.
  std::fprintf(c.out, "%s\n%s", l.DiskTable().c_str(), l.VolumeTable().c_str());
  return 0;
}

int EventsOperation(OperationContext& c) {
  const ListState& l = c.session.list();
  if (c.json) return Say(c, l.ToJson()["events"].dump(2));
  for (const MirovaneEventRec& e : l.events()) (void)Say(c, l.EventText(e));
  return 0;
}

// With seconds at zero or below, watching stops only when the session is lost.
int WatchOperation(OperationContext& c, double seconds) {
  std::map<std::string, std::string> shown;  // object → its last line
  size_t events = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (bool first = true;; first = false) {
    // The first pass uses the list the session already holds; each later pass refreshes it first.
    if (!first && !c.session.Refresh()) return Lost(c);
    const ListState& l = c.session.list();
    std::map<std::string, std::string> now;
    for (const DiskRec& d : l.disks()) {
      now[l.ObjectName(d.object)] = DiskStateText(d.diskState) + " " + std::to_string(d.progress) + "%";
    }
    for (const VolumeRec& v : l.volumes()) {
      now[FieldText(v.volumeName)] = VolumeStateText(v.state) + " " + std::to_string(v.progress) + "%" +
                                     (v.mountPoint[0] != '\0' ? " at " + FieldText(v.mountPoint) : "");
    }
    for (const auto& [object, line] : now) {
      const auto it = shown.find(object);
      if (it != shown.end() && it->second == line) continue;
      // On the first pass every object is simply listed; only later passes call a new object
      // "appeared".
      const std::string text = it == shown.end() && !first ? "appeared, " + line : line;
      if (c.json) {
        (void)Say(c, nlohmann::json{{"object", object}, {"state", text}}.dump());
      } else {
        (void)Say(c, object + ": " + text);
      }
    }
    for (const auto& [object, line] : shown) {
      if (now.count(object) == 0) (void)Say(c, c.json ? nlohmann::json{{"object", object}, {"state", "gone"}}.dump()
                                                      : object + ": gone");
    }
    shown = std::move(now);
    // events counts events already printed, across passes. It relies on ListState appending new
    // events to its list rather than replacing it.
    for (; events < l.events().size(); ++events) {
      const MirovaneEventRec& e = l.events()[events];
      (void)Say(c, c.json ? l.EventJson(e).dump() : "event: " + l.EventText(e));
    }
    std::fflush(c.out);
    // The deadline is checked after printing, so at least one pass is always shown.
    if (seconds > 0 && std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace mirovane_client
