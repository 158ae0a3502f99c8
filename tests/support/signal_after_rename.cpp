// Preloaded into a program under test (LD_PRELOAD): after a rename() onto a
// file whose name is the first word of QUELLAM_TEST_SIGNAL_AFTER_RENAME, the
// process is sent the signal its second word numbers, so that a test stops a
// run exactly between two of its steps, as a kill at the worst moment would.

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const int result = real(from, to);
  const char* setting = std::getenv("QUELLAM_TEST_SIGNAL_AFTER_RENAME");
  if (result != 0 || setting == nullptr) return result;
  const std::string words(setting);
  const size_t space = words.find(' ');
  const char* slash = std::strrchr(to, '/');
  if (space != std::string::npos && words.compare(0, space, slash ? slash + 1 : to) == 0) {
    // To the process, not this thread: a signal thread may be the one
    // that takes it.
    ::kill(::getpid(), std::atoi(words.c_str() + space + 1));
  }
  return result;
}
