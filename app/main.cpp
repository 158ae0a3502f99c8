// Quellam: wide-baseline correspondences between photographs of one scene.

#include <malloc.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "app/run_modes.h"
#include "io/run_cleanup.h"

namespace {

// Printed as the footer of every help text, after the option list, so that the mode names accepted
// below are explained where they are listed.
constexpr const char* kModesHelp = R"(Run modes (default "pwis"):
  full       match every image of the query list against its nearest images of the
             pool list (GIST), verify, append to matchings.txt beside the query list
  mtch+blat  match and verify one pair of .sift files, rewrite matchings.txt
  blat       verify the stored matches of a pair (.mat), rewrite matchings.txt
  mtch       match one pair of .sift files and store the matches in a .mat file
  sift       extract the ASIFT features of every image of --list (.sift, .aff)
  pwis       extract, then match and verify all pairs of --list
  PreComp    write the retrieval database ./gist.dat and ./asift.dat from --list
  Query      find and verify the database images that best match --query-image

The settings files ./bilateral_settings.txt and ./siftParam_settings.txt are read
from the working folder.

Feature extraction (sift, pwis, full, PreComp, Query) runs on a CUDA device when
one is present and on the CPU otherwise; --device (or "-device" in
./siftParam_settings.txt) chooses: auto, cpu or cuda.)";

// An empty value names no file and no share: "--shard ''" must not run
// the whole one-process mode in its place.
const CLI::Validator kNonEmpty(
    [](const std::string& value) { return value.empty() ? "an empty value names nothing" : ""; },
    "", "NON-EMPTY");

// CLI11's own range check would print its bounds as 309-digit numbers.
const CLI::Validator kShardCount(
    [](const std::string& value) {
      // At most nine digits keep std::stol in range and the count below 1,000,000,000. Signs,
      // spaces and an empty value fail the digit test, and "0" fails the test below, so "-1", "+2"
      // and "0" are refused while "007" passes as 7.
      const bool digits = !value.empty() && value.size() <= 9 &&
                          value.find_first_not_of("0123456789") == std::string::npos;
      if (digits && std::stol(value) > 0) return std::string();
      return "needs the number of shard files, 1 or more, not \"" + value + "\"";
    },
    "N", "SHARD-COUNT");

}  // namespace

// Parses the command line into RunInputs, refuses option combinations that no mode accepts with
// exit code 2, and otherwise returns the exit code of the chosen mode. A help request prints the
// help and returns 0.
int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the blocked
  // signals and only the clean-up's own thread takes them.
  quellam::install_run_cleanup();
  // Images are freed back to the system as soon as a view is done with them;
  // glibc's sliding threshold would otherwise keep freed views of large
  // photographs in each thread's heap and the peak would grow with the cores.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Raw option values: inputs keeps its defaults for any option that is not given, while pair,
  // shard and device are converted below only when they were given.
  quellam::RunInputs inputs;
  std::string mode = quellam::kDefaultRunMode;
  std::vector<std::string> pair;
  std::string shard;

  CLI::App app{"Quellam: finds and verifies correspondences between photographs of one scene.",
               "quellam"};
  app.footer(kModesHelp);
  // The positional mode may only be one of kRunModeNames, so run_quellam always finds a runner for
  // it.
  app.add_option("MODE", mode, "run mode")
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(quellam::kRunModeNames),
                                                     std::end(quellam::kRunModeNames))));
  app.add_option("--list", inputs.list, "image list of sift, pwis, PreComp and Query")
      ->capture_default_str()
      ->check(kNonEmpty);
  app.add_option("--query-list", inputs.query_list, "query image list of full")
      ->capture_default_str()
      ->check(kNonEmpty);
  app.add_option("--pool-list", inputs.pool_list, "pool image list of full")
      ->capture_default_str()
      ->check(kNonEmpty);
  // Exactly two values or none. The values are collected in a vector and only become inputs.pair
  // when both are present, so an absent --pair leaves the per-mode defaults of pair_for in force.
  app.add_option("--pair", pair,
                 "feature files of mtch+blat (default 0000.sift 0009.sift), "
                 "blat and mtch (default 0000.sift 0001.sift)")
      ->expected(2)
      ->check(kNonEmpty);
  app.add_option("--query-image", inputs.query_image, "query image of Query")
      ->capture_default_str()
      ->check(kNonEmpty);
  // Empty means --device was not given, and the device setting read from the settings file then
  // stays as it is.
  std::string device;
  app.add_option("--device", device,
                 "where features are extracted: auto (a CUDA device when present, else the "
                 "CPU), cpu or cuda")
      ->check(CLI::IsMember({"auto", "cpu", "cuda"}));
  app.add_option("--pictures", inputs.pictures,
                 "folder to write each verified pair's match pictures to, as PNG files "
                 "(also without a display)")
      ->check(kNonEmpty);
  app.add_flag("--force-extraction", inputs.force_extraction,
               "extract every image again, even one whose .sift and .aff are current");
  app.add_flag("--gist", inputs.gist,
               "sift: also write each image's .gist file (reusing a current one), which the "
               "shards of full read");
  // Only checked for emptiness here. The I/N form is parsed after the combination checks below, so
  // a shard given to the wrong mode gets the mode refusal rather than a format error.
  app.add_option("--shard", shard,
                 "I/N: run share I of N of sift, pwis or full; pwis and full write their "
                 "entries to a shard file beside the list (matchings.<mode>.<KEY>.<I>-of-<N>.txt, "
                 "KEY naming the lists) "
                 "and read the features a sift run wrote")
      ->check(kNonEmpty);
  app.add_option("--merge", inputs.merge_count,
                 "N: append the N shard files of a pwis or full run to matchings.txt "
                 "in the one-process order; exit code 3 when that run was merged already")
      ->check(kShardCount);

  // Help goes to standard output with code 0. Any other parse error goes to standard error with
  // the help and code 2, the same code as the refusals below.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n\n" << app.help();
    return 2;
  }
  // The size is 2 only when --pair was given, because expected(2) rejects any other count during
  // parsing.
  if (pair.size() == 2) inputs.pair = std::pair{pair[0], pair[1]};
  quellam::ExtractionDevice chosen;
  // IsMember has already limited the value to auto, cpu or cuda. If the conversion still fails,
  // inputs.device stays unset.
  if (!device.empty() && quellam::parse_extraction_device(device, chosen)) inputs.device = chosen;
  // A shard runs without any other share; a merge has no work of its own.
  const bool matching_mode = mode == "pwis" || mode == "full";
  // Only the first rule that applies is reported. For example, "mtch --shard 0/2 --merge 2" gets
  // the --shard message, not the exclusion message.
  const char* refusal = nullptr;
  if (!shard.empty() && !matching_mode && mode != "sift") {
    refusal = "--shard applies to sift, pwis and full only";
  } else if (inputs.gist && mode != "sift") {
    refusal = "--gist applies to sift only";
  } else if (inputs.merge_count > 0 && !matching_mode) {
    refusal = "--merge applies to pwis and full only";
  } else if (!shard.empty() && inputs.merge_count > 0) {
    refusal = "--shard and --merge exclude each other";
  } else if (!shard.empty() && matching_mode && inputs.force_extraction) {
    refusal =
        "--force-extraction does not apply to a pwis or full shard, which reads the features "
        "its sift shards wrote: force the extraction there (sift --shard I/N "
        "--force-extraction)";
  }
  if (refusal) {
    std::cerr << refusal << "\n";
    return 2;
  }
  if (!shard.empty()) {
    quellam::Shard parsed;
    std::string reason;
    // A malformed I/N value ends the run with code 2 and the reason parse_shard gives.
    if (!quellam::parse_shard(shard, parsed, reason)) {
      std::cerr << "--shard: " << reason << "\n";
      return 2;
    }
    inputs.shard = parsed;
  }
  // Either the code of a mode that ended early, or 0 after the console pause.
  return quellam::run_quellam(mode, inputs);
}
