/*
 * Finds the smallest memory limit on the process from its cgroups and Slurm's variables, and reads
 * its resident size. memory_limit_bytes reads a limit file at the process's cgroup and at each
 * ancestor, either v2's memory.max or the v1 memory controller's memory.limit_in_bytes, and then
 * Slurm's limit. Every value passes through take_smaller, which keeps the minimum, so the order of
 * the sources does not change the result.
 */
#include "describe/memory_limit.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quellam {

namespace {

// v1 writes "no limit" as the largest page-aligned int64; anything this
// large is no limit a machine could have.
constexpr double kUnlimitedBytes = 0x1p62;

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A plain positive decimal number, surrounding white space allowed.
std::optional<double> plain_number(std::string text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars into an unsigned type rejects a sign, so "-5" fails, as do "max", "4G", a trailing
  // word, zero and values beyond 2^64 - 1; "2147483648\n" trims to 2147483648.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return static_cast<double>(value);
}

std::optional<double> file_number(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return plain_number(text.str());
}

void take_smaller(std::optional<double>& limit, std::optional<double> value) {
  // An absent value, or one at least 2^62 such as v1's unlimited 9223372036854771712, leaves the
  // limit as it is.
  if (!value || *value >= kUnlimitedBytes) return;
  limit = limit ? std::min(*limit, *value) : *value;
}

// The limit file of a cgroup path ("/a/b") and of each cgroup above it.
void take_hierarchy_limit(std::optional<double>& limit, const std::string& hierarchy,
                          std::string path, const char* file) {
  for (;;) {
    take_smaller(limit, file_number(hierarchy + path + (path == "/" ? "" : "/") + file));
    if (path.empty() || path == "/") return;
    const size_t slash = path.rfind('/');
    // Drops the last component: "/job/step" becomes "/job", and "/job" becomes "/", whose file
    // sits directly in the hierarchy folder, after which the loop stops.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// Each line of /proc/self/cgroup is "id:controllers:path"; v2's is "0::path".
void take_cgroup_limits(std::optional<double>& limit, const MemoryLimitSources& sources) {
  std::ifstream in(sources.cgroup_file);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (path.empty() || path[0] != '/') continue;
    // An empty controller list marks the v2 line, whose hierarchy is the mount root itself.
    if (controllers.empty()) {
      take_hierarchy_limit(limit, sources.cgroup_root, path, "memory.max");
      continue;
    }
    std::stringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name == "memory") {
        // The v1 folder is named by the whole controller list, so a combined list containing
        // memory keeps its commas in the folder name.
        take_hierarchy_limit(limit, sources.cgroup_root + "/" + controllers, path,
                             "memory.limit_in_bytes");
      }
    }
  }
}

std::optional<double> slurm_limit(const MemoryLimitSources& sources) {
  constexpr double kMiB = 1024.0 * 1024.0;
  if (sources.slurm_mem_per_node) {
    // A per-node value that is not a plain number falls through to the per-CPU one rather than
    // ending the search.
    if (const auto mib = plain_number(*sources.slurm_mem_per_node)) return *mib * kMiB;
  }
  if (!sources.slurm_mem_per_cpu) return std::nullopt;
  const auto per_cpu = plain_number(*sources.slurm_mem_per_cpu);
  if (!per_cpu) return std::nullopt;
  const auto cpus = sources.slurm_cpus ? plain_number(*sources.slurm_cpus) : std::nullopt;
  // For example, 1000 MiB per CPU with 3 CPUs gives 3000 MiB, which is 3145728000 bytes; without a
  // usable CPU count, one CPU is assumed.
  return *per_cpu * cpus.value_or(1) * kMiB;
}

}  // namespace

MemoryLimitSources process_memory_limit_sources() {
  MemoryLimitSources sources;
  sources.cgroup_file = "/proc/self/cgroup";
  sources.cgroup_root = "/sys/fs/cgroup";
  sources.slurm_mem_per_node = environment("SLURM_MEM_PER_NODE");
  sources.slurm_mem_per_cpu = environment("SLURM_MEM_PER_CPU");
  sources.slurm_cpus = environment("SLURM_CPUS_PER_TASK");
  if (!sources.slurm_cpus) sources.slurm_cpus = environment("SLURM_CPUS_ON_NODE");
  return sources;
}

double resident_bytes() {
  std::ifstream in("/proc/self/statm");
  double size = 0, resident = 0;
  // The first two fields of statm are the total size and the resident size, both in pages.
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

std::optional<double> memory_limit_bytes(const MemoryLimitSources& sources) {
  std::optional<double> limit;
  take_cgroup_limits(limit, sources);
  take_smaller(limit, slurm_limit(sources));
  return limit;
}

}  // namespace quellam
