// Runs the quellam binary in empty temporary folders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using ::testing::HasSubstr;
using testing::run_program;
using testing::TempDir;

TEST(Program, HelpListsEveryMode) {
  TempDir dir;
  const auto r = run_program(QUELLAM_BINARY, {"--help"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  for (const char* mode :
       {"full", "mtch+blat", "blat", "mtch", "sift", "pwis", "PreComp", "Query"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string("  ") + mode + " ")) << mode;
  }
}

TEST(Program, UnknownModeOrOptionPrintsUsageAndExits2) {
  TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bogus"}, {"--no-such-option"}, {"mtch", "--pair", "a.sift"}}) {
    const auto r = run_program(QUELLAM_BINARY, args, dir.path());
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_THAT(r.err, HasSubstr("Usage:")) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

TEST(Program, EmptyFolderUsesDefaultSettingsAndNeverWaits) {
  TempDir dir;
  const auto r = run_program(QUELLAM_BINARY, {}, dir.path());
  EXPECT_THAT(r.out,
              HasSubstr("No matching settings in the current folder, using default ...\n"
                        "No sift parameters settings in the current folder, using default ...\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Press any key")));
  // "pwis" without its list says so and ends with -1, before any extraction.
  EXPECT_EQ(r.exit_code, 255) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Cannot read image list image_list.txt: No such file or directory, "
                               "exiting ...\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Engaging")));
}

}  // namespace
}  // namespace quellam
