#pragma once
// Progress of a long operation for people. On a terminal one line is redrawn in
// place: "disk2  clearing scratch  [#######.............]  35%". Elsewhere a plain
// line is written whenever the text or the percentage changes. Quiet prints nothing.
//
// Used by one thread at a time.

#include <cstdint>
#include <cstdio>
#include <string>

namespace mirovane_client {

class ProgressView {
 public:
  enum class Mode { kTerminal, kLines, kQuiet };
  ProgressView(std::FILE* out, Mode mode) : out_(out), mode_(mode) {}
  // Terminal when `out` is one, else lines.
  static Mode ModeFor(std::FILE* out);

  void Show(const std::string& object, const std::string& state, uint32_t percent);
  // Ends the redrawn line, if any.
  void Finish();

 private:
  std::FILE* out_;
  Mode mode_;
  std::string last_;
  bool open_line_ = false;
};

}  // namespace mirovane_client
