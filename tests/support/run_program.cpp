/*
 * Forks, points the child's standard streams at /dev/null and two capture files in a temporary
 * folder, and executes the program in the given folder; the parent runs the optional callback,
 * waits, and reads both files back.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace quellam::testing {

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& folder, const std::vector<std::string>& environment,
                          const std::function<void(pid_t)>& while_running) {
  TempDir capture;
  const std::string out_path = capture.file("out");
  const std::string err_path = capture.file("err");
  ProgramResult result;
  const pid_t pid = fork();
  if (pid == 0) {
    // Failing to change folder and failing to execute both end the child with 127, so the result
    // cannot tell these apart from a program that exits 127 itself.
    if (chdir(folder.c_str()) != 0) _exit(127);
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (while_running && pid > 0) while_running(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal maps above 128; for example, SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace quellam::testing
