/*
 * Tests memory_limit_bytes against cgroup files and hierarchies laid out by CgroupFixture in a
 * temporary folder. It covers v2 and v1 layouts, Slurm variables alone and combined with a cgroup
 * limit, and missing files, and then checks the view budget derived from a limit.
 */
#include "describe/memory_limit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "describe/compute_asift_keypoints_omp.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// A cgroup file and mounted hierarchies laid out in a temporary folder.
class CgroupFixture {
 public:
  // Writes the process's cgroup listing, one "id:controllers:path" line each.
  void cgroups(const std::string& text) { dir_.write("cgroup", text); }
  // file is relative to the mounted root, for example "memory/slot/a1/memory.limit_in_bytes";
  // missing folders are created first.
  void limit(const std::string& file, const std::string& value) {
    const std::filesystem::path path = dir_.path() / "root" / file;
    std::filesystem::create_directories(path.parent_path());
    dir_.write(std::filesystem::relative(path, dir_.path()).string(), value);
  }
  // The Slurm fields stay empty, so only the cgroup files count unless a test sets them.
  MemoryLimitSources sources() const {
    MemoryLimitSources s;
    s.cgroup_file = dir_.file("cgroup");
    s.cgroup_root = dir_.file("root");
    return s;
  }

 private:
  testing::TempDir dir_;
};

TEST(MemoryLimit, CgroupV2TakesTheSmallestLimitOnThePathUp) {
  CgroupFixture f;
  f.cgroups("0::/job/step\n");
  f.limit("job/step/memory.max", "max\n");
  f.limit("job/memory.max", "2147483648\n");
  f.limit("memory.max", "4294967296\n");
  // The step's "max" is not a number and the job's 2 GiB is below the root's 4 GiB, so 2048 MiB
  // wins.
  EXPECT_EQ(memory_limit_bytes(f.sources()), 2048 * kMiB);
}

// Hybrid layout: v1's memory controller holds the limit, v2's root none.
TEST(MemoryLimit, CgroupV1ReadsTheMemoryHierarchyAndSkipsUnlimited) {
  CgroupFixture f;
  // Only the memory line is read: /slot/a1 gives 1 GiB, /slot has no file, and the root's
  // near-2^63 value is dropped. The 1024 under cpu,cpuacct is never reached because that line
  // lacks memory, and "0::/" finds no memory.max.
  f.cgroups("9:name=systemd:/\n4:memory:/slot/a1\n1:cpu,cpuacct:/\n0::/\n");
  f.limit("memory/memory.limit_in_bytes", "9223372036854771712\n");
  f.limit("memory/slot/a1/memory.limit_in_bytes", "1073741824\n");
  f.limit("cpu,cpuacct/memory.limit_in_bytes", "1024\n");
  EXPECT_EQ(memory_limit_bytes(f.sources()), 1024 * kMiB);

  CgroupFixture unlimited;
  unlimited.cgroups("4:memory:/\n");
  unlimited.limit("memory/memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_EQ(memory_limit_bytes(unlimited.sources()), std::nullopt);
}

TEST(MemoryLimit, SlurmVariablesAndTheSmallerOfSlurmAndCgroup) {
  struct Case {
    std::optional<std::string> per_node, per_cpu, cpus;
    std::optional<double> cgroup_bytes;
    std::optional<double> limit;
  };
  const Case cases[] = {
      {"4096", {}, {}, {}, 4096 * kMiB},
      {{}, "1000", "3", {}, 3000 * kMiB},
      {{}, "1000", {}, {}, 1000 * kMiB},
      // The node's memory is the job's whole share.
      {"4096", "1000", "8", {}, 4096 * kMiB},
      {"4096", {}, {}, 1024 * kMiB, 1024 * kMiB},
      {"512", {}, {}, 1024 * kMiB, 512 * kMiB},
      // Not a plain number: no limit read from it.
      {"4G", {}, {}, {}, std::nullopt},
      {{}, "-5", "2", {}, std::nullopt},
      {{}, {}, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    CgroupFixture f;
    // The root cgroup, whose memory.max exists only when the case gives a cgroup limit.
    f.cgroups("0::/\n");
    if (c.cgroup_bytes)
      f.limit("memory.max", std::to_string(static_cast<int64_t>(*c.cgroup_bytes)));
    MemoryLimitSources s = f.sources();
    s.slurm_mem_per_node = c.per_node;
    s.slurm_mem_per_cpu = c.per_cpu;
    s.slurm_cpus = c.cpus;
    EXPECT_EQ(memory_limit_bytes(s), c.limit)
        << c.per_node.value_or("-") << " " << c.per_cpu.value_or("-") << " "
        << c.cpus.value_or("-");
  }
}

TEST(MemoryLimit, MissingCgroupFilesMeanNoLimit) {
  MemoryLimitSources s;
  s.cgroup_file = "/nonexistent/cgroup";
  s.cgroup_root = "/nonexistent";
  EXPECT_EQ(memory_limit_bytes(s), std::nullopt);
}

TEST(ViewMemoryBudget, HalfALimitAndNeverMoreThanWithout) {
  // The expected budgets are 768 MiB without a limit, half of a 1 GiB limit, and the 768 MiB cap
  // for a 64 GiB limit.
  EXPECT_EQ(view_memory_budget_bytes(std::nullopt), 768 * kMiB);
  EXPECT_EQ(view_memory_budget_bytes(1024 * kMiB), 512 * kMiB);
  EXPECT_EQ(view_memory_budget_bytes(64 * 1024 * kMiB), 768 * kMiB);
}

}  // namespace
}  // namespace quellam
