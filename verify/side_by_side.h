#pragma once

// Independent pieces of the verification run as OpenMP tasks, so that the
// idle threads of a team take them: the candidates of a batch, and within a
// candidate the x and y warp solves.

#include <omp.h>

#include <exception>
#include <vector>

namespace quellam {

// Runs body(0) .. body(count - 1) side by side and waits for all of them.
// Inside a parallel region the bodies become tasks of its team; otherwise a
// region is opened for them. Each body runs on one thread from start to end
// (tasks are tied), so per-thread generators see one body's draws only. The
// first exception, in index order, is rethrown on the calling thread.
template <typename Body>
void run_side_by_side(int count, const Body& body) {
  std::vector<std::exception_ptr> errors(count);
  const auto spawn_and_wait = [&] {
    for (int k = 0; k < count; ++k) {
#pragma omp task default(shared) firstprivate(k)
      {
        try {
          body(k);
        } catch (...) {
          errors[k] = std::current_exception();
        }
      }
    }
#pragma omp taskwait
  };
  if (count <= 1 || omp_in_parallel()) {
    spawn_and_wait();
  } else {
#pragma omp parallel
#pragma omp single
    spawn_and_wait();
  }
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace quellam
