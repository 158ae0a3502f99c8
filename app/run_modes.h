#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/settings.h"
#include "core/work_shards.h"
#include "describe/sift_param_settings.h"

namespace quellam {

// The run modes in the order main compares them.
inline constexpr const char* kRunModeNames[] = {"full", "mtch+blat", "blat",    "mtch",
                                                "sift", "pwis",      "PreComp", "Query"};
inline constexpr const char* kDefaultRunMode = "pwis";

// The input paths of the run modes. Unset pairs take the mode's own default.
struct RunInputs {
  std::string list = "image_list.txt";                      // "sift", "pwis", "PreComp", "Query"
  std::string query_list = "image_list1.txt";               // "full"
  std::string pool_list = "image_list2.txt";                // "full"
  std::optional<std::pair<std::string, std::string>> pair;  // "mtch+blat", "blat", "mtch"
  std::string query_image = "0000.jpg";                     // "Query"
  std::optional<ExtractionDevice> device;  // --device; replaces the settings file's "-device"
  std::string pictures;  // folder for the pictures of verified pairs; empty for none
  // Extract every image even when its feature files could be reused.
  bool force_extraction = false;
  // "sift": also write each image's ".gist" file, for the shards of "full".
  bool gist = false;
  // "sift", "pwis", "full": the share of the work to run; "pwis" and "full"
  // then write a shard file instead of appending to "matchings.txt".
  std::optional<Shard> shard;
  // "pwis", "full": when above 0, merge this many shard files of the run into
  // "matchings.txt" instead of running it.
  int32_t merge_count = 0;

  // The feature-file pair of a pair mode: --pair, or "0000.sift" with
  // "0009.sift" ("mtch+blat") or "0001.sift" ("blat", "mtch").
  std::pair<std::string, std::string> pair_for(const std::string& mode) const;
};

// The exit code of a merge that appends nothing because "matchings.txt"
// holds the run's entries already: a driver re-run after a finished run
// takes it for done, and any other failure for a failure.
inline constexpr int kExitMergedAlready = 3;

bool is_run_mode(const std::string& name);

// main's body: reads the two settings files from the working folder, runs
// every mode whose name equals `mode`, then pauses. Returns the exit code.
int run_quellam(const std::string& mode, const RunInputs& inputs);

}  // namespace quellam
