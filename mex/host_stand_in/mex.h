#pragma once

// Stand-in for the MEX host's interface, for tests of the shortest-path front outside a host:
// the host calls the front makes, with Octave's index types. An error throws HostError, a
// warning is recorded, and host memory is tracked so that a test can end a call as the host
// does.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using mwSize = std::int64_t;
using mwIndex = std::int64_t;

void* mxMalloc(std::size_t bytes);
void* mxCalloc(std::size_t count, std::size_t size);
void mxFree(void* memory);
void mexErrMsgTxt(const char* message);
void mexWarnMsgTxt(const char* message);

namespace quellam::testing {

struct HostError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The warnings shown since the last take.
std::vector<std::string> take_warnings();

// Releases the host memory still allocated, as the host does when a call ends, and returns
// how many blocks that was.
std::size_t end_host_call();

}  // namespace quellam::testing
