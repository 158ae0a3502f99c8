#pragma once

// The class allocation of the engine's front objects and matchers: memory
// from malloc, and an exhausted heap throws a std::bad_alloc whose text is
// "bad allocation", the text callers print.

#include <cstddef>
#include <new>

namespace quellam {

class EngineBadAlloc : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};

void* EngineAllocate(std::size_t size);
void EngineFree(void* p) noexcept;

}  // namespace quellam
