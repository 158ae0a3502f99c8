/*
 * Tracks host memory so a test can end a call as the host does: mxMalloc and mxCalloc record each
 * non-null block, mxFree drops and frees it, and end_host_call frees all still recorded. Errors
 * throw HostError, and warnings pile up until take_warnings empties them.
 */
#include <cstdlib>
#include <set>
#include <utility>

#include "mex.h"

namespace {

std::set<void*>& host_blocks() {
  static std::set<void*> blocks;
  return blocks;
}

std::vector<std::string>& warnings() {
  static std::vector<std::string> shown;
  return shown;
}

void* tracked(void* memory) {
  if (memory != nullptr) host_blocks().insert(memory);
  return memory;
}

}  // namespace

void* mxMalloc(std::size_t bytes) { return tracked(std::malloc(bytes)); }

void* mxCalloc(std::size_t count, std::size_t size) { return tracked(std::calloc(count, size)); }

void mxFree(void* memory) {
  if (memory == nullptr) return;
  // A block never recorded, or already freed, erases nothing, so it aborts instead of reaching
  // free.
  if (host_blocks().erase(memory) == 0) std::abort();  // not the host's
  std::free(memory);
}

void mexErrMsgTxt(const char* message) { throw quellam::testing::HostError(message); }

void mexWarnMsgTxt(const char* message) { warnings().emplace_back(message); }

namespace quellam::testing {

std::vector<std::string> take_warnings() { return std::exchange(warnings(), {}); }

std::size_t end_host_call() {
  const std::size_t left = host_blocks().size();
  // Frees directly and clears afterwards, since erasing from the set inside this loop would
  // invalidate its iterator.
  for (void* memory : host_blocks()) std::free(memory);
  host_blocks().clear();
  return left;
}

}  // namespace quellam::testing
