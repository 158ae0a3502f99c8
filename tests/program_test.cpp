// Runs the quellam binary in empty temporary folders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testing::run_program;
using testing::TempDir;

// Each mode must appear with two spaces before it and one space after it, so every name matches
// only as its own entry in the help text. For example, "  blat " cannot be found inside "
// mtch+blat ".
TEST(Program, HelpListsEveryMode) {
  TempDir dir;
  const auto r = run_program(QUELLAM_BINARY, {"--help"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  for (const char* mode :
       {"full", "mtch+blat", "blat", "mtch", "sift", "pwis", "PreComp", "Query"}) {
    // The mode is streamed into the failure message so that a miss names the mode that is absent.
    EXPECT_THAT(r.out, HasSubstr(std::string("  ") + mode + " ")) << mode;
  }
}

// The cases are an unknown mode, an unknown option, a --pair with one file name where kMtchBlat
// elsewhere passes two, and an option value that is refused. Each must give exit code 2, the usage
// text on standard error and nothing at all on standard output.
TEST(Program, UnknownModeOrOptionPrintsUsageAndExits2) {
  TempDir dir;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"bogus"},
                                               {"--no-such-option"},
                                               {"mtch", "--pair", "a.sift"},
                                               {"--device", "gpu"}}) {
    const auto r = run_program(QUELLAM_BINARY, args, dir.path());
    // args[0] is streamed with each expectation so that a failure shows which command line broke
    // the rule.
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_THAT(r.err, HasSubstr("Usage:")) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

// A run with no arguments in an empty folder must report both missing settings files and then fall
// back to the defaults. It must never ask for a key press, and it must stop at the missing image
// list.
TEST(Program, EmptyFolderUsesDefaultSettingsAndNeverWaits) {
  TempDir dir;
  const auto r = run_program(QUELLAM_BINARY, {}, dir.path());
  EXPECT_THAT(r.out,
              HasSubstr("No matching settings in the current folder, using default ...\n"
                        "No sift parameters settings in the current folder, using default ...\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Press any key")));
  // "pwis" without its list says so and ends with -1, before any extraction.
  EXPECT_EQ(r.exit_code, 255) << r.out;
  // The default list name image_list.txt appears in the message because no --list was given.
  EXPECT_THAT(r.out, HasSubstr("Cannot read image list image_list.txt: No such file or directory, "
                               "exiting ...\n"));
  // The absence of this word shows that no later stage printed anything before the run stopped.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Engaging")));
}

TEST(Program, ShardAndMergeOptionsOutsideTheirModesAreRefused) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each message is a fragment, matched as a substring of standard error.
  const Case cases[] = {
      {{"mtch", "--shard", "0/2"}, "--shard applies to sift, pwis and full only"},
      {{"sift", "--merge", "2"}, "--merge applies to pwis and full only"},
      {{"pwis", "--shard", "0/2", "--merge", "2"}, "exclude each other"},
      {{"pwis", "--shard", "2/2"}, "--shard: \"2/2\" needs 0 <= I < N"},
      {{"full", "--shard", "1-2"}, "not of the form I/N"},
      {{"pwis", "--merge", "0"}, "--merge: needs the number of shard files, 1 or more, not \"0\""},
      {{"pwis", "--shard", "0/2", "--force-extraction"}, "force the extraction there"},
      {{"full", "--shard", "0/2", "--force-extraction"}, "force the extraction there"},
      // An empty value is no value: not the whole one-process run, no silent nothing.
      {{"pwis", "--shard", ""}, "--shard: an empty value names nothing"},
      {{"pwis", "--pictures", ""}, "--pictures: an empty value names nothing"},
      {{"sift", "--list", ""}, "--list: an empty value names nothing"},
  };
  for (const Case& c : cases) {
    const auto r = run_program(QUELLAM_BINARY, c.args, dir.path());
    // Every case has at least two arguments, so args[1] names the option under test in the failure
    // output.
    EXPECT_EQ(r.exit_code, 2) << c.args[0] << " " << c.args[1];
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[0] << " " << c.args[1];
  }
}

// The merge checks every shard file before it appends anything.
TEST(Program, MergeWithoutShardFilesIsRefusedAndAppendsNothing) {
  // The list names three images, and matchings.txt already holds one line. A merge must leave that
  // line exactly as it was when a shard file is wrong.
  TempDir dir;
  dir.write("image_list.txt", "a.png\nb.png\nc.png\n");
  dir.write("matchings.txt", "earlier\n");
  // No shard files exist, so the very first one checked, shard 0 of 2, is reported.
  const auto r = run_program(QUELLAM_BINARY, {"pwis", "--merge", "2"}, dir.path());
  EXPECT_EQ(r.exit_code, 255);
  // Named by the run's lists: matchings.pwis.<16 hex digits>.0-of-2.txt.
  EXPECT_THAT(r.out, ContainsRegex("Cannot merge shard file \\./matchings\\.pwis\\.[0-9a-f]{16}\\."
                                   "0-of-2\\.txt: missing, exiting \\.\\.\\."));
  // The + 2 skips the leading "./", so shard holds the bare name, e.g.
  // "matchings.pwis.<digest>.0-of-2.txt", ending just before ": missing".
  const size_t name_at = r.out.find("./matchings.pwis.") + 2;
  const std::string shard = r.out.substr(name_at, r.out.find(": missing") - name_at);
  // matchings.txt keeps its old content, so nothing was appended before the refusal.
  EXPECT_EQ(testing::read_file(dir.file("matchings.txt")), "earlier\n");
  // A folder in a shard file's place is no missing file.
  std::filesystem::create_directory(dir.file(shard));
  // The second run must tell this case apart from a missing file, and it must still exit 255.
  const auto folder = run_program(QUELLAM_BINARY, {"pwis", "--merge", "2"}, dir.path());
  EXPECT_EQ(folder.exit_code, 255);
  EXPECT_THAT(folder.out, HasSubstr("Cannot merge shard file ./" + shard +
                                    ": a folder, not a shard file, exiting ..."));
  // Again nothing is appended, so the folder is refused before any write.
  EXPECT_EQ(testing::read_file(dir.file("matchings.txt")), "earlier\n");
}

}  // namespace
}  // namespace quellam
