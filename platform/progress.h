#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace quellam {

// Progress of a long piece of work (the images of a list, the pairs of a
// run) on standard error, so that standard output keeps only the program's
// own console text. On a terminal a bar is redrawn in place (unless standard
// output may reach the same terminal); otherwise a plain line is written at
// most every few seconds, and once at the end:
//   pairs 120/4950 (2.4%), 0:01:02 elapsed, about 0:41:36 left
class ProgressReport {
 public:
  // `unit` names what is counted ("images", "pairs").
  ProgressReport(std::string unit, int64_t total);
  // As above on `out`; `terminal` picks the bar, `now` gives seconds.
  ProgressReport(std::string unit, int64_t total, std::FILE* out, bool terminal,
                 std::function<double()> now);
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;
  // Ends a bar left open.
  ~ProgressReport();

  // `n` more units done.
  void advance(int64_t n = 1);

  // Seconds between plain lines, and between redraws of the bar.
  static constexpr double kLineSeconds = 5.0;
  static constexpr double kBarSeconds = 0.2;

 private:
  void draw(double now);

  std::string unit_;
  int64_t total_ = 0;
  int64_t done_ = 0;
  std::FILE* out_ = nullptr;
  bool terminal_ = false;
  std::function<double()> now_;
  double start_ = 0.0;
  double last_draw_ = 0.0;
  bool bar_open_ = false;
};

// Whether a bar redrawn on `err_fd` stays clear of what is written to
// `out_fd`: `err_fd` is a terminal, and `out_fd` is another terminal, a file
// or a device, not a pipe or socket (which tee or a pager may bring to the
// same terminal) nor the same terminal.
bool progress_bar_fits(int out_fd, int err_fd);

// "unit done/total (p%), h:mm:ss elapsed, about h:mm:ss left"; the time left
// extrapolates the pace so far and is omitted before anything is done.
std::string progress_text(const std::string& unit, int64_t done, int64_t total, double elapsed);

}  // namespace quellam
