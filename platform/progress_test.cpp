/*
 * Tests progress_text, and tests ProgressReport through a temporary file and a clock the test
 * moves by hand. It also tests progress_bar_fits against pseudo-terminals, a pipe, a file and
 * /dev/null.
 */
#include "platform/progress.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quellam {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the whole file back from its start once the report has written it.
std::string contents(std::FILE* f) {
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
  return s;
}

// Splits on line ends and drops any text after the last one, so a bar without its line end counts
// as no line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

TEST(ProgressText, CountsShareAndTimeLeftAtThePaceSoFar) {
  // With nothing done yet, no time left is shown.
  EXPECT_EQ(progress_text("pairs", 0, 4950, 3.0), "pairs 0/4950 (0.0%), 0:00:03 elapsed");
  EXPECT_EQ(progress_text("pairs", 120, 4950, 62.0),
            "pairs 120/4950 (2.4%), 0:01:02 elapsed, about 0:41:36 left");
  // 1 of 4 done in 3725 s leaves 3 * 3725 = 11175 s, that is 3:06:15.
  EXPECT_EQ(progress_text("images", 1, 4, 3725.0),
            "images 1/4 (25.0%), 1:02:05 elapsed, about 3:06:15 left");
  EXPECT_EQ(progress_text("images", 4, 4, 10.0), "images 4/4 (100.0%), 0:00:10 elapsed");
}

// Away from a terminal: a line at most every few seconds, and the last one.
TEST(ProgressReport, PlainLinesAreSpacedAndEndAtTheTotal) {
  std::FILE* out = std::tmpfile();
  double now = 100.0;
  {
    // Plain mode draws nothing at construction and never opens a bar, so the destructor only
    // flushes.
    ProgressReport report("pairs", 20, out, false, [&] { return now; });
    for (int i = 0; i < 20; ++i) {
      now += 0.9;
      report.advance();
    }
  }
  const std::string text = contents(out);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // 0.9 s a pair: lines at pairs 6 (5.4 s), 12 (10.8 s), 18 (16.2 s) and the last.
  EXPECT_THAT(lines(text), ElementsAre(HasSubstr("pairs 6/20"), HasSubstr("pairs 12/20"),
                                       HasSubstr("pairs 18/20"), HasSubstr("pairs 20/20")));
  std::fclose(out);
}

TEST(ProgressReport, TerminalBarIsRedrawnInPlaceAndClosedOnce) {
  std::FILE* out = std::tmpfile();
  double now = 0.0;
  {
    // The constructor draws 0/3 at once; the advance one second later, past the 0.2 s interval,
    // redraws 1/3 with 10 of 30 cells filled.
    ProgressReport report("images", 3, out, true, [&] { return now; });
    now += 1.0;
    report.advance();
  }
  // Left unfinished: the bar is still closed by a line end.
  const std::string text = contents(out);
  EXPECT_EQ(text.substr(0, 1), "\r");
  EXPECT_THAT(text, HasSubstr("\r[##########....................] images 1/3"));
  // All draws share one line, ended only by the destructor.
  EXPECT_EQ(lines(text).size(), 1u);
  EXPECT_EQ(text.back(), '\n');

  std::FILE* full = std::tmpfile();
  {
    ProgressReport report("images", 2, full, true, [&] { return now; });
    now += 1.0;
    // Reaching the total draws the full bar and ends its line, so the destructor adds no second
    // line end.
    report.advance(2);
  }
  EXPECT_THAT(contents(full), HasSubstr("[##############################] images 2/2"));
  EXPECT_EQ(lines(contents(full)).size(), 1u);
  std::fclose(out);
  std::fclose(full);
}

// The bar goes to a terminal only when standard output cannot reach that
// terminal too: a pipe (to tee, say) may, as the same terminal does.
TEST(ProgressReport, BarOnlyWhereStandardOutputCannotReachTheTerminal) {
  int terminal = -1, terminal_side = -1, other = -1, other_side = -1;
  // openpty gives the master side first, so `terminal` and `other` are the slave ends: two
  // distinct terminal devices.
  ASSERT_EQ(::openpty(&terminal_side, &terminal, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(::openpty(&other_side, &other, nullptr, nullptr, nullptr), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  std::FILE* file = std::tmpfile();
  const int null_device = ::open("/dev/null", O_WRONLY);
  const struct {
    const char* name;
    int out, err;
    bool bar;
  } kCases[] = {
      {"output to another terminal", other, terminal, true},
      {"output to a file", fileno(file), terminal, true},
      {"output to /dev/null", null_device, terminal, true},
      {"output to the same terminal", terminal, terminal, false},
      {"output to a pipe", pipe_ends[1], terminal, false},
      {"errors to a pipe", other, pipe_ends[1], false},
      {"errors to a file", other, fileno(file), false},
  };
  // The same terminal is told by device number; /dev/null is a device but not a terminal, so like
  // a file it lets the bar fit.
  for (const auto& c : kCases) {
    EXPECT_EQ(progress_bar_fits(c.out, c.err), c.bar) << c.name;
  }
  // Closes every descriptor: both ends of each pseudo-terminal, both ends of the pipe, and
  // /dev/null.
  for (const int fd :
       {terminal, terminal_side, other, other_side, pipe_ends[0], pipe_ends[1], null_device}) {
    ::close(fd);
  }
  std::fclose(file);
}

}  // namespace
}  // namespace quellam
