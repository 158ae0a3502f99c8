/*
 * Formats progress as text and shows it either as a bar redrawn in place or as plain lines.
 * ProgressReport counts units done and reads its clock at each advance. It calls draw only when
 * the total is reached or enough seconds have passed since the last draw. It also tracks an
 * unended bar, so the destructor can close it.
 */
#include "platform/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/clock.h"

namespace quellam {

namespace {

constexpr int kBarWidth = 30;

std::string clock_text(double seconds) {
  // Rounds to whole seconds and counts a negative time as 0; for example, 3725 s gives 1:02:05,
  // with hours unpadded.
  const auto s = static_cast<int64_t>(std::llround(std::max(0.0, seconds)));
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buffer;
}

}  // namespace

bool progress_bar_fits(int out_fd, int err_fd) {
  if (isatty(err_fd) == 0) return false;
  struct stat out {
  }, err{};
  if (fstat(out_fd, &out) != 0 || fstat(err_fd, &err) != 0) return false;
  // Two terminals are the same one when their device numbers match.
  if (isatty(out_fd) != 0) return out.st_rdev != err.st_rdev;
  // A pipe or a socket may well end on the same terminal (tee, a pager);
  // a file or /dev/null never does.
  return !S_ISFIFO(out.st_mode) && !S_ISSOCK(out.st_mode);
}

std::string progress_text(const std::string& unit, int64_t done, int64_t total, double elapsed) {
  const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.1f%%", 100.0 * fraction);
  std::string text = unit + " " + std::to_string(done) + "/" + std::to_string(total) + " (" +
                     percent + "), " + clock_text(elapsed) + " elapsed";
  if (done > 0 && done < total) {
    // At the pace so far: 120 of 4950 done in 62 s leaves 62 * 4830 / 120 = 2495.5 s, shown as
    // 0:41:36.
    const double left = elapsed * static_cast<double>(total - done) / static_cast<double>(done);
    text += ", about " + clock_text(left) + " left";
  }
  return text;
}

ProgressReport::ProgressReport(std::string unit, int64_t total)
    : ProgressReport(std::move(unit), total, stderr,
                     progress_bar_fits(fileno(stdout), fileno(stderr)),
                     [clock = WallClock()] { return clock.seconds(); }) {}

ProgressReport::ProgressReport(std::string unit, int64_t total, std::FILE* out, bool terminal,
                               std::function<double()> now)
    : unit_(std::move(unit)),
      total_(std::max<int64_t>(total, 0)),
      out_(out),
      terminal_(terminal),
      now_(std::move(now)) {
  start_ = now_();
  last_draw_ = start_;
  // Only a bar shows at once, at 0; plain lines wait for the first interval.
  if (terminal_ && total_ > 0) draw(start_);
}

ProgressReport::~ProgressReport() {
  if (bar_open_) std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressReport::advance(int64_t n) {
  // With nothing to count, nothing is drawn, which also keeps draw from dividing by zero.
  if (total_ == 0) return;
  // Negative steps are ignored, and the count never passes the total.
  done_ = std::min(total_, done_ + std::max<int64_t>(n, 0));
  const double now = now_();
  const double interval = terminal_ ? kBarSeconds : kLineSeconds;
  if (done_ == total_ || now - last_draw_ >= interval) draw(now);
}

void ProgressReport::draw(double now) {
  last_draw_ = now;
  const std::string text = progress_text(unit_, done_, total_, now - start_);
  if (!terminal_) {
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
    return;
  }
  // One third done fills 30 * 1 / 3 = 10 cells; the product is taken before the integer division.
  const int filled = static_cast<int>(kBarWidth * done_ / total_);
  // \033[K clears what a longer earlier line left behind.
  std::fprintf(out_, "\r[%s%s] %s\033[K", std::string(filled, '#').c_str(),
               std::string(kBarWidth - filled, '.').c_str(), text.c_str());
  bar_open_ = true;
  // The finished bar gets its line end here, so the destructor adds none.
  if (done_ == total_) {
    std::fputc('\n', out_);
    bar_open_ = false;
  }
  std::fflush(out_);
}

}  // namespace quellam
