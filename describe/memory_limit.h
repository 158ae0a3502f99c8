#pragma once

// The memory limit a batch system or container puts on the process, which
// the machine's free memory does not show: exceeding it kills the process
// instead of swapping.

#include <optional>
#include <string>

namespace quellam {

// Where the limits are read from; process_memory_limit_sources() gives the
// process's own.
struct MemoryLimitSources {
  std::string cgroup_file;  // the process's cgroups: "/proc/self/cgroup"
  std::string cgroup_root;  // where the hierarchies are mounted: "/sys/fs/cgroup"
  // Slurm's variables, MiB ("MB" in Slurm's words); absent when unset.
  std::optional<std::string> slurm_mem_per_node;  // SLURM_MEM_PER_NODE
  std::optional<std::string> slurm_mem_per_cpu;   // SLURM_MEM_PER_CPU
  // SLURM_CPUS_PER_TASK, else SLURM_CPUS_ON_NODE: what SLURM_MEM_PER_CPU is
  // multiplied by (1 when absent).
  std::optional<std::string> slurm_cpus;
};

MemoryLimitSources process_memory_limit_sources();

// The smallest limit that applies, in bytes: the cgroup's (v2 "memory.max",
// v1 "memory/.../memory.limit_in_bytes"; the process's cgroup and each one
// above it, as a parent's limit binds its children) and Slurm's
// (SLURM_MEM_PER_NODE, else SLURM_MEM_PER_CPU x cpus). Empty when none
// applies. A file or variable that is missing or not a plain number counts
// as no limit; "max" and v1's near-2^63 "unlimited" are none too.
std::optional<double> memory_limit_bytes(const MemoryLimitSources& sources);

// The process's resident memory now, in bytes (/proc/self/statm); 0 when it
// cannot be read.
double resident_bytes();

}  // namespace quellam
