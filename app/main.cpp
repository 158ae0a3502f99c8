// Quellam: wide-baseline correspondences between photographs of one scene.

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "app/run_modes.h"

namespace {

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
from the working folder.)";

}  // namespace

int main(int argc, char** argv) {
  quellam::RunInputs inputs;
  std::string mode = quellam::kDefaultRunMode;
  std::vector<std::string> pair;

  CLI::App app{"Quellam: finds and verifies correspondences between photographs of one scene.",
               "quellam"};
  app.footer(kModesHelp);
  app.add_option("MODE", mode, "run mode")
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(quellam::kRunModeNames),
                                                     std::end(quellam::kRunModeNames))));
  app.add_option("--list", inputs.list, "image list of sift, pwis, PreComp and Query")
      ->capture_default_str();
  app.add_option("--query-list", inputs.query_list, "query image list of full")
      ->capture_default_str();
  app.add_option("--pool-list", inputs.pool_list, "pool image list of full")->capture_default_str();
  app.add_option("--pair", pair,
                 "feature files of mtch+blat (default 0000.sift 0009.sift), "
                 "blat and mtch (default 0000.sift 0001.sift)")
      ->expected(2);
  app.add_option("--query-image", inputs.query_image, "query image of Query")
      ->capture_default_str();
  app.add_option("--pictures", inputs.pictures,
                 "folder to write each verified pair's match pictures to, as PNG files "
                 "(also without a display)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n\n" << app.help();
    return 2;
  }
  if (pair.size() == 2) inputs.pair = std::pair{pair[0], pair[1]};
  return quellam::run_quellam(mode, inputs);
}
