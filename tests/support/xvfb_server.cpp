/*
 * Starts Xvfb with -displayfd on a pipe and reads back the display number it picks, giving a name
 * such as ":5"; the destructor stops the server and reaps it. ScopedDisplayVariable saves DISPLAY,
 * sets or clears it, and restores the saved state when it goes out of scope.
 */
#include "tests/support/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace quellam::testing {

XvfbServer::XvfbServer() {
  int fds[2];
  if (pipe(fds) != 0) return;
  // Xvfb writes the display number it chose to this descriptor. Without
  // -noreset the server resets whenever its last client leaves, and a client
  // connecting meanwhile can find it without GLX.
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> words = {"Xvfb",       "-displayfd", fd_text, "-screen", "0",
                                    "640x480x24", "-nolisten",  "tcp",   "-noreset"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child needs only the write end, and its standard error goes to /dev/null.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, Xvfb exiting ends the read below with end of file instead
  // of waiting out the poll.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  std::string number;
  pollfd p = {fds[0], POLLIN, 0};
  // Waits up to ten seconds for each character; the number ends at a newline, at end of file or at
  // a timeout.
  while (poll(&p, 1, 10000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

ScopedDisplayVariable::ScopedDisplayVariable(const std::string& name) {
  if (const char* value = std::getenv("DISPLAY")) {
    had_value_ = true;
    previous_ = value;
  }
  if (name.empty())
    unsetenv("DISPLAY");
  else
    setenv("DISPLAY", name.c_str(), 1);
}

ScopedDisplayVariable::~ScopedDisplayVariable() {
  if (had_value_)
    setenv("DISPLAY", previous_.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace quellam::testing
