#pragma once

#include <string>

namespace quellam::testing {

// A private Xvfb display for a test: started by the constructor on a free
// display number, stopped by the destructor. name() is empty when Xvfb could
// not be started (not installed, or it did not report a display in time).
class XvfbServer {
 public:
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& name() const { return name_; }

 private:
  int pid_ = -1;
  std::string name_;
};

// Sets DISPLAY for the scope and restores the previous value (or its absence).
// An empty name unsets it.
class ScopedDisplayVariable {
 public:
  explicit ScopedDisplayVariable(const std::string& name);
  ~ScopedDisplayVariable();
  ScopedDisplayVariable(const ScopedDisplayVariable&) = delete;
  ScopedDisplayVariable& operator=(const ScopedDisplayVariable&) = delete;

 private:
  bool had_value_ = false;
  std::string previous_;
};

}  // namespace quellam::testing
