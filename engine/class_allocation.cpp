/*
 * Allocates with malloc, throws EngineBadAlloc on a null result, and frees with free.
 */
#include "engine/class_allocation.h"

#include <cstdlib>

namespace quellam {

void* EngineAllocate(std::size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) throw EngineBadAlloc();
  return p;
}

void EngineFree(void* p) noexcept { std::free(p); }

}  // namespace quellam
