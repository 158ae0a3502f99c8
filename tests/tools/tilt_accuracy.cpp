// Wide-baseline accuracy on synthetic tilts. Each image is squeezed by t
// along the direction phi (the exact map known), both images get ASIFT
// features of one variant, and the pair is matched, refined and verified in
// both orders (original as the query, then the squeezed image as the query).
// One line per case:
//
//   ratio-test survivors and how many the known map puts within R px,
//   the stage reached: the checkpoint that stopped it ("P1" .. "P5"),
//   "match" or "ratio" when too few matches or survivors pruned it, or "ok",
//   verified matches, how many are within R px, their fraction, the median
//   and 90th percentile of their errors, and per axis the signed median and
//   10th and 90th percentiles (map of the query point minus the candidate
//   point), then the median relative error of the verified matches' local
//   affine maps against the exact map at the match (Frobenius norm of the
//   difference over that of the exact map),
//
// errors in the candidate's pixels.
//
//   tilt_accuracy [--width W] [--tilts N] [--pixels R] [--variant V]
//                 [--first-octave F] [--t 2,4,...] [--phi 30,...]
//                 [--check P] [--check-median M] IMAGE...
//   tilt_accuracy [same options] --homography H.xml A B
//
// --width resizes every image first (area averaging). --pixels sets R
// (default 3). --variant picks the features: 0 the CPU variant (default),
// 1 OpenMP views with the GPU SIFT engine, 2 the pipelined variant, 3 the
// all-CUDA variant, 4 the CPU route (the CPU SIFT set up from the same
// words); the engine runs on the CUDA back end with the program's default
// words, first octave F (default -1). --check P makes the run fail
// unless every case verifies with at least the fraction P of its verified
// matches right; --check-median M unless every case's signed median errors
// are within M px. --homography runs the real pair A, B instead, with the
// OpenCV matrix file's 3 x 3 homography (A to B, full-size pixels) as the
// truth.

#include <unistd.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/candidate_pool.h"
#include "core/match_refinement.h"
#include "core/settings.h"
#include "describe/asift_extraction.h"
#include "describe/compute_asift_keypoints_omp.h"
#include "describe/sift_param_settings.h"
#include "tests/support/synthetic_tilt.h"
#include "verify/warp_verifier.h"

namespace {

using quellam::AsiftViewKeypoints;
using quellam::testing::squeeze_image;
using quellam::testing::TiltMap;

// A match is right when the truth puts it this close, in candidate pixels.
double correct_pixels = 3.0;
// The detect mode whose features are compared.
int variant = 0;

struct Features {
  cv::Mat grey;
  AsiftViewKeypoints keys;
  int count = 0;
};

// Where a query point lies in the candidate.
using Truth = std::function<Eigen::Vector2d(const Eigen::Vector2d&)>;

struct Outcome {
  int survivors = 0, survivors_correct = 0;
  std::string stage;
  int verified = 0, verified_correct = 0;
  double median_error = 0.0, p90_error = 0.0;
  // Signed errors per axis: median, 10th and 90th percentile.
  double median_x = 0.0, p10_x = 0.0, p90_x = 0.0;
  double median_y = 0.0, p10_y = 0.0, p90_y = 0.0;
  double median_map_error = 0.0;
};

// The exact local map at query point q in the direction refinement stores
// it: candidate pixels onto query pixels, the inverse of the truth's
// Jacobian (taken by central differences, so a homography works too).
Eigen::Matrix2d exact_local_map(const Truth& truth, const Eigen::Vector2d& q) {
  Eigen::Matrix2d jacobian;
  for (int axis = 0; axis < 2; ++axis) {
    const Eigen::Vector2d step = Eigen::Vector2d::Unit(axis);
    jacobian.col(axis) = (truth(q + step) - truth(q - step)) / 2.0;
  }
  return jacobian.inverse();
}

// The value a fraction q of the way through the sorted values.
double percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * (values.size() - 1) + 0.5)];
}

std::vector<double> parse_list(const std::string& text) {
  std::vector<double> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(std::atof(item.c_str()));
  return values;
}

// Everything written to standard output while `run` runs, which is where the
// pipeline reports the stage that stopped it.
template <typename Run>
std::string capture_stdout(Run run) {
  std::fflush(stdout);
  std::cout.flush();
  char name[] = "/tmp/tilt_accuracy_XXXXXX";
  const int file = mkstemp(name);
  const int saved = dup(1);
  if (file < 0 || saved < 0) {
    run();
    return {};
  }
  dup2(file, 1);
  run();
  std::fflush(stdout);
  std::cout.flush();
  dup2(saved, 1);
  close(saved);
  close(file);
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(name);
  return text.str();
}

Features describe(const cv::Mat& grey, int tilts) {
  Features f;
  f.grey = grey;
  cv::Mat image;
  grey.convertTo(image, CV_32F);
  std::vector<float> pixels(image.ptr<float>(), image.ptr<float>() + image.total());
  quellam::SiftConfig config;
  quellam::init_sift_config(config);
  capture_stdout([&] {
    if (variant == quellam::kDetectOmpCpuSift) {
      f.count = quellam::compute_asift_keypoints_omp(pixels, image.cols, image.rows, tilts, 0,
                                                     f.keys, config);
    } else {
      const quellam::AsiftInputImage input{pixels.data(), image.cols, image.rows};
      quellam::detect_asift_keypoints(input, variant, &f.count, tilts, f.keys);
    }
  });
  return f;
}

std::string stopping_stage(const std::string& log) {
  for (const char* stage : {"P1", "P2", "P3", "P4", "P5"}) {
    if (log.find(std::string(stage) + ": Terminated!") != std::string::npos) return stage;
  }
  if (log.find("Matching validation failed") != std::string::npos) return "match";
  if (log.find("Affine computation validation failed") != std::string::npos) return "ratio";
  return "ok";
}

Outcome run_pair(const Features& query, const Features& candidate, const Truth& truth) {
  quellam::MatchingSettings settings;
  quellam::CandidatePool pool(settings);
  quellam::WarpVerifier verifier(settings);
  quellam::InlierLists lists;
  Outcome out;
  auto offset = [&](int32_t m) {
    const auto& pairs = pool.match_pairs[0];
    const Eigen::Vector2d q = pool.query_keypoints.block<2, 1>(0, pairs(0, m)).cast<double>();
    const Eigen::Vector2d c =
        pool.candidate_keypoints[0].block<2, 1>(0, pairs(1, m)).cast<double>();
    return (truth(q) - c).eval();
  };
  auto error = [&](int32_t m) { return offset(m).norm(); };
  std::string log = capture_stdout([&] {
    pool.set_query_keypoints(query.count, query.grey.cols, query.grey.rows, "query", query.keys);
    pool.set_database_candidates(1, {0}, {candidate.grey.cols}, {candidate.grey.rows},
                                 {candidate.count}, {"candidate"}, {candidate.keys});
    pool.match_candidates(false);
  });
  if (pool.candidate_count == 0) {
    out.stage = stopping_stage(log);
    return out;
  }
  // Counted before the refinement, whose pruning would drop a candidate with
  // too few of them.
  for (int32_t m = 0; m < pool.match_counts[0]; ++m) {
    if (quellam::passes_ratio_test(pool.best_distances[0](m), pool.second_distances[0](m),
                                   pool.dis_disN_threshold)) {
      ++out.survivors;
      out.survivors_correct += error(m) < correct_pixels;
    }
  }
  log = capture_stdout([&] { pool.refine_matches(); });
  if (pool.candidate_count == 0) {
    out.stage = stopping_stage(log);
    return out;
  }

  // The pool keeps the verified candidates only, with their match data.
  log = capture_stdout([&] { pool.nova_validation(verifier, cv::Mat(), lists, false, false); });
  out.stage = stopping_stage(log);
  if (pool.candidate_count == 0 || lists.empty()) return out;
  std::vector<double> errors, xs, ys, map_errors;
  const auto& record = pool.affine_records[0];
  for (Eigen::Index k = 0; k < lists[0].size(); ++k) {
    const int32_t m = lists[0](k);
    const Eigen::Vector2d d = offset(m);
    errors.push_back(d.norm());
    xs.push_back(d.x());
    ys.push_back(d.y());
    const Eigen::Vector2d q =
        pool.query_keypoints.block<2, 1>(0, pool.match_pairs[0](0, m)).cast<double>();
    const Eigen::Matrix2d exact = exact_local_map(truth, q);
    const Eigen::Matrix2d stored =
        Eigen::Map<const Eigen::Matrix2f>(record.local_affines.col(m).data()).cast<double>();
    map_errors.push_back((stored - exact).norm() / exact.norm());
  }
  out.verified = static_cast<int>(errors.size());
  if (out.verified == 0) return out;
  for (double e : errors) out.verified_correct += e < correct_pixels;
  std::sort(errors.begin(), errors.end());
  out.median_error = errors[errors.size() / 2];
  out.p90_error = errors[errors.size() * 9 / 10];
  out.median_x = percentile(xs, 0.5);
  out.p10_x = percentile(xs, 0.1);
  out.p90_x = percentile(xs, 0.9);
  out.median_y = percentile(ys, 0.5);
  out.p10_y = percentile(ys, 0.1);
  out.p90_y = percentile(ys, 0.9);
  out.median_map_error = percentile(map_errors, 0.5);
  return out;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int usage() {
  std::fprintf(stderr,
               "usage: tilt_accuracy [--width W] [--tilts N] [--pixels R] [--variant V] "
               "[--first-octave F] [--t LIST] [--phi LIST] [--check P] [--check-median M] "
               "IMAGE...\n"
               "       tilt_accuracy [same options] --homography H.xml A B\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0, tilts = 7;
  std::vector<double> ts = {1.5, 2, 3, 4, 6, 8}, phis = {0, 70};
  double check = -1.0, check_median = -1.0;
  std::string first_octave = "-1";
  std::string homography_path;
  std::vector<std::string> images;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--width" && has_value) {
      width = std::atoi(argv[++i]);
    } else if (arg == "--tilts" && has_value) {
      tilts = std::atoi(argv[++i]);
    } else if (arg == "--t" && has_value) {
      ts = parse_list(argv[++i]);
    } else if (arg == "--phi" && has_value) {
      phis = parse_list(argv[++i]);
    } else if (arg == "--pixels" && has_value) {
      correct_pixels = std::atof(argv[++i]);
    } else if (arg == "--homography" && has_value) {
      homography_path = argv[++i];
    } else if (arg == "--check" && has_value) {
      check = std::atof(argv[++i]);
    } else if (arg == "--check-median" && has_value) {
      check_median = std::atof(argv[++i]);
    } else if (arg == "--variant" && has_value) {
      variant = std::atoi(argv[++i]);
    } else if (arg == "--first-octave" && has_value) {
      first_octave = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      images.push_back(arg);
    } else {
      return usage();
    }
  }
  if (images.empty() || width < 0 || tilts < 1 || !(correct_pixels > 0.0) || variant < 0 ||
      variant > 4) {
    return usage();
  }
  for (double t : ts) {
    if (!(t > 1.0)) return usage();
  }

  bool failed = false;
  auto report = [&](const std::string& name, double t, double phi, const char* order,
                    const Outcome& o) {
    const double precision =
        o.verified > 0 ? static_cast<double>(o.verified_correct) / o.verified : 0.0;
    std::printf(
        "%-16s %5.2f %5.0f %-5s %6d %6d %5s %6d %6d %6.3f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f "
        "%6.2f %6.2f %6.3f\n",
        name.c_str(), t, phi, order, o.survivors, o.survivors_correct, o.stage.c_str(), o.verified,
        o.verified_correct, precision, o.median_error, o.p90_error, o.median_x, o.p10_x, o.p90_x,
        o.median_y, o.p10_y, o.p90_y, o.median_map_error);
    std::fflush(stdout);
    if (check >= 0.0 && (o.verified == 0 || precision < check)) failed = true;
    if (check_median >= 0.0 && (o.verified == 0 || std::abs(o.median_x) > check_median ||
                                std::abs(o.median_y) > check_median)) {
      failed = true;
    }
  };
  if (variant != quellam::kDetectOmpCpuSift) {
    // The program's engine words for the CUDA back end, with the first
    // octave asked for.
    int ready = 0;
    capture_stdout([&] {
      // No settings file: the defaults.
      quellam::read_sift_settings(quellam::sift_param_settings, "", true);
      quellam::sift_param_settings.option_words[1] = first_octave;
      quellam::sift_param_settings.tilts = tilts;
      ready = variant == quellam::kDetectCpuRoute ? 1 : quellam::init_gpu_sift();
    });
    if (!ready) {
      std::fprintf(stderr, "the GPU SIFT engine did not start\n");
      return 1;
    }
  }
  std::printf(
      "%-16s %5s %5s %-5s %6s %6s %5s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s\n",
              "image", "t", "phi", "query", "ratio", "right", "stage", "verif", "right", "prec",
      "median", "p90", "med_x", "p10_x", "p90_x", "med_y", "p10_y", "p90_y", "maperr");
  std::vector<cv::Mat> greys;
  for (const std::string& path : images) {
    cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (grey.empty()) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    if (width > 0 && width != grey.cols) {
      const int height = static_cast<int>(static_cast<double>(grey.rows) * width / grey.cols + 0.5);
      cv::resize(cv::Mat(grey), grey, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    }
    greys.push_back(grey);
  }

  if (!homography_path.empty()) {
    if (images.size() != 2) return usage();
    cv::Mat h;
    cv::FileStorage file(homography_path, cv::FileStorage::READ);
    if (file.isOpened()) file[file.getFirstTopLevelNode().name()] >> h;
    if (h.rows != 3 || h.cols != 3) {
      std::fprintf(stderr, "no 3 x 3 matrix in %s\n", homography_path.c_str());
      return 1;
    }
    Eigen::Matrix3d forward;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) forward(r, c) = h.at<double>(r, c);
    }
    // The homography is given between the full-size images.
    const cv::Mat full = cv::imread(images[0], cv::IMREAD_GRAYSCALE);
    const double scale = static_cast<double>(greys[0].cols) / full.cols;
    const Eigen::DiagonalMatrix<double, 3> s(scale, scale, 1.0);
    forward = s * forward * s.inverse();
    const Eigen::Matrix3d backward = forward.inverse();
    const Features a = describe(greys[0], tilts), b = describe(greys[1], tilts);
    const std::string name = base_name(images[0]) + ">" + base_name(images[1]);
    auto through = [](const Eigen::Matrix3d& m) {
      return [m](const Eigen::Vector2d& p) { return (m * p.homogeneous()).hnormalized().eval(); };
    };
    report(name, 1.0, 0.0, "A", run_pair(a, b, through(forward)));
    report(name, 1.0, 0.0, "B", run_pair(b, a, through(backward)));
    return failed ? 1 : 0;
  }

  for (size_t k = 0; k < images.size(); ++k) {
    const Features original = describe(greys[k], tilts);
    for (double t : ts) {
      for (double phi : phis) {
        TiltMap map;
        const Features squeezed = describe(squeeze_image(greys[k], t, phi, map), tilts);
        const TiltMap inverse = map.inverse();
        report(
            base_name(images[k]), t, phi, "orig",
            run_pair(original, squeezed, [&](const Eigen::Vector2d& p) { return map.apply(p); }));
        report(base_name(images[k]), t, phi, "tilt",
               run_pair(squeezed, original,
                        [&](const Eigen::Vector2d& p) { return inverse.apply(p); }));
      }
    }
  }
  return failed ? 1 : 0;
}
