// The extraction routes on one machine, all cores, 7 tilts, graf1.png at
// full size (800 x 640): the CPU route (the default without a CUDA device),
// the CPU variant as the drivers call it, and the all-CUDA variant (on the
// device stand-in without a GPU). Then the CPU route's peak memory on a
// 6000 x 4000 up-scaling of graf1 (in a child process), and "pwis" on the
// full-size graf pair by either route: seconds, verified matches and their
// share within 3 px of H1to3p.
// Usage: asift_gpu_bench [--route-only | --memory-only | --pwis-only] [--skip-stand-in] [image]
// (--skip-stand-in leaves out the all-CUDA variant and "pwis" on it).

#include <malloc.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/feature_files.h"
#include "core/settings.h"
#include "describe/asift_extraction.h"
#include "describe/gpu_sift_glue.h"
#include "io/byte_io.h"
#include "platform/clock.h"

namespace {

double time_variant(const cv::Mat& grey, int mode, int& count) {
  std::vector<float> pixels = quellam::grey_levels(grey);
  quellam::AsiftViewKeypoints keys;
  const quellam::WallClock clock;
  quellam::detect_asift_keypoints({pixels.data(), grey.cols, grey.rows}, mode, &count, 7, keys);
  return clock.seconds();
}

// Extraction of a 6000 x 4000 up-scaling of grey by the CPU route, in this
// process: its peak resident memory is the run's.
void measure_large_image(const cv::Mat& grey) {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);  // as the program's main sets it
  cv::Mat large;
  cv::resize(grey, large, cv::Size(6000, 4000), 0, 0, cv::INTER_CUBIC);
  int count = 0;
  const double seconds = time_variant(large, quellam::kDetectCpuRoute, count);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "6000 x 4000, CPU route: %8.3f s  %7d keypoints, peak memory %.2f GB (target at "
      "most 1.85)\n",
      seconds, count, usage.ru_maxrss / 1048576.0);
}

// The same in a fresh process: a fork of this one would inherit the state of
// its thread pools.
void report_large_image_memory(const char* self, const std::string& path) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    execl(self, self, "--memory-only", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::printf("6000 x 4000: the measuring run did not finish\n");
  }
}

std::vector<float> sift_locations(const std::string& path) {
  std::vector<uint8_t> bytes;
  quellam::SiftFile file;
  std::string reason;
  if (!quellam::read_file_bytes(path, bytes) || !quellam::parse_sift_file(bytes, file, reason)) {
    return {};
  }
  return file.locations;
}

// "pwis" on the full-size graf pair by the quellam binary on one route.
void report_graf_pwis(const char* device) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("asift_gpu_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::error_code ignored;
  for (const char* name : {"graf1.png", "graf3.png"}) {
    fs::copy_file(fs::path(QUELLAM_TEST_DATA) / name, dir / name,
                  fs::copy_options::overwrite_existing, ignored);
  }
  {
    std::ofstream list(dir / "image_list.txt");
    list << (dir / "graf1.png").string() << "\n" << (dir / "graf3.png").string() << "\n";
  }
  const std::string command = "cd '" + dir.string() + "' && '" + QUELLAM_BINARY +
                              "' pwis --device " + device + " --list image_list.txt > out.txt 2>&1";
  const quellam::WallClock clock;
  const int status = std::system(command.c_str());
  const double seconds = clock.seconds();
  std::ifstream matchings(dir / "matchings.txt");
  std::string query, candidate;
  size_t n = 0;
  std::vector<int> q, c;
  if (status == 0 && matchings >> query >> candidate >> n) {
    q.resize(n);
    c.resize(n);
    for (int& k : q) matchings >> k;
    for (int& k : c) matchings >> k;
  }
  const std::vector<float> a = sift_locations((dir / "graf1.sift").string());
  const std::vector<float> b = sift_locations((dir / "graf3.sift").string());
  // H1to3p of the graf pair.
  const double h[9] = {7.6285898e-01, -2.9922929e-01, 2.2567123e+02,
                       3.3443473e-01, 1.0143901e+00,  -7.6999973e+01,
                       3.4663091e-04, -1.4364524e-05, 1.0};
  size_t correct = 0;
  for (size_t k = 0; k < n; ++k) {
    if (5 * static_cast<size_t>(q[k]) >= a.size() || 5 * static_cast<size_t>(c[k]) >= b.size()) {
      continue;
    }
    const double x = a[5 * q[k]], y = a[5 * q[k] + 1];
    const double w = h[6] * x + h[7] * y + h[8];
    const double u = (h[0] * x + h[1] * y + h[2]) / w, v = (h[3] * x + h[4] * y + h[5]) / w;
    correct += std::hypot(u - b[5 * c[k]], v - b[5 * c[k] + 1]) < 3.0;
  }
  std::printf(
      "pwis, full-size graf pair, --device %s: %8.3f s  %zu verified, %zu (%.1f %%) within 3 px"
      "%s\n",
      device, seconds, n, correct, n ? 100.0 * correct / n : 0.0,
      status == 0 ? "" : "  (the run failed)");
  fs::remove_all(dir, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  bool route_only = false, skip_stand_in = false, memory_only = false, pwis_only = false;
  std::string path = std::string(QUELLAM_TEST_DATA) + "/graf1.png";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--route-only") {
      route_only = true;
    } else if (arg == "--pwis-only") {
      pwis_only = true;
    } else if (arg == "--memory-only") {
      memory_only = true;
    } else if (arg == "--skip-stand-in") {
      skip_stand_in = true;
    } else {
      path = arg;
    }
  }
  const cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (grey.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  quellam::read_sift_settings(quellam::sift_param_settings, "./siftParam_settings.txt", true);
  std::printf("%s: %d x %d, 7 tilts, %d cores\n", path.c_str(), grey.cols, grey.rows,
              omp_get_num_procs());
  if (memory_only) {
    measure_large_image(grey);
    return 0;
  }
  if (pwis_only) {
    report_graf_pwis("cpu");
    if (!skip_stand_in) report_graf_pwis("cuda");
    return 0;
  }
  int route_count = 0;
  const double route = time_variant(grey, quellam::kDetectCpuRoute, route_count);
  std::printf("CPU route (CPU SIFT, engine settings): %8.3f s  %7d keypoints\n", route,
              route_count);
  if (route_only) return 0;

  if (!quellam::init_gpu_sift()) {
    std::fprintf(stderr, "the GPU SIFT engine did not start\n");
    return 1;
  }
  int cpu_count = 0;
  const double cpu = time_variant(grey, quellam::kDetectOmpCpuSift, cpu_count);
  std::printf("variant 0 (OpenMP views, CPU SIFT):   %8.3f s  %7d keypoints\n", cpu, cpu_count);
  if (!skip_stand_in) {
    int cuda_count = 0;
    const double cuda = time_variant(grey, quellam::kDetectCudaAsift, cuda_count);
    std::printf("variant 3 (all CUDA, device stand-in): %8.3f s  %7d keypoints\n", cuda,
                cuda_count);
    std::printf(
        "CPU route / variant 3: time %.3f (target at most 0.2), keypoints %.3f (target "
        "0.85 .. 1.15)\n",
        route / cuda, static_cast<double>(route_count) / cuda_count);
  }
  report_large_image_memory("/proc/self/exe", path);
  report_graf_pwis("cpu");
  if (!skip_stand_in) report_graf_pwis("cuda");
  return 0;
}
