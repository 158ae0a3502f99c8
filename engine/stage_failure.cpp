/*
 * Keeps the first stage failure noted since the last clear, as one mutex-guarded string shared by
 * every thread.
 */
#include "engine/stage_failure.h"

#include <mutex>

namespace quellam {

namespace {

std::mutex failure_mutex;
std::string first_failure;

}  // namespace

void note_stage_failure(const std::string& stage, const std::string& cause) {
  const std::lock_guard<std::mutex> lock(failure_mutex);
  // Later failures are dropped, so the report names the first cause.
  if (first_failure.empty()) first_failure = stage + ": " + cause;
}

void clear_stage_failure() {
  const std::lock_guard<std::mutex> lock(failure_mutex);
  first_failure.clear();
}

std::string stage_failure() {
  const std::lock_guard<std::mutex> lock(failure_mutex);
  return first_failure;
}

}  // namespace quellam
