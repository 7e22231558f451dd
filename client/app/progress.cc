/*
 * Reports progress either as one line redrawn in place or as plain lines, and repeats are skipped.
 * Show builds a key from the object, the state and the percentage capped at 100, and prints only
 * when that key changes. Finish ends a redrawn line so that later output starts on a fresh line.
 */
#include "client/app/progress.h"

#include <unistd.h>

#include <algorithm>

namespace mirovane_client {

ProgressView::Mode ProgressView::ModeFor(std::FILE* out) {
  return ::isatty(::fileno(out)) ? Mode::kTerminal : Mode::kLines;
}

void ProgressView::Show(const std::string& object, const std::string& state, uint32_t percent) {
  percent = std::min<uint32_t>(percent, 100);
  const std::string key = object + "  " + state + "  " + std::to_string(percent) + "%";
  if (mode_ == Mode::kQuiet || key == last_) return;
  last_ = key;
  if (mode_ == Mode::kLines) {
    std::fprintf(out_, "%s\n", key.c_str());
  } else {
    constexpr uint32_t kWidth = 20;
    // At 35% the bar gets 35 * 20 / 100 = 7 '#' and 13 '.'.
    const uint32_t filled = percent * kWidth / 100;
    const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '.');
    // \r and erase-to-end: the line is drawn again in place.
    std::fprintf(out_, "\r%s  %s  [%s] %3u%%\x1b[K", object.c_str(), state.c_str(), bar.c_str(), percent);
    open_line_ = true;
  }
  std::fflush(out_);
}

void ProgressView::Finish() {
  if (open_line_) std::fprintf(out_, "\n");
  open_line_ = false;
  std::fflush(out_);
}

}  // namespace mirovane_client
