/*
 * Shows the prompt and waits for a key only when interactive. On a terminal it switches off line
 * buffering and echo, so one key without Enter ends the wait, and then it restores the saved
 * settings.
 */
#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

namespace quellam {

bool pause_console(std::FILE* in, std::FILE* out, bool interactive) {
  if (!interactive) return false;
  std::fputs("Press any key to continue . . . ", out);
  std::fflush(out);
  const int fd = fileno(in);
  termios saved{};
  // Only a terminal whose settings could be read is switched; any other input is read as it is,
  // one character.
  const bool raw = isatty(fd) && tcgetattr(fd, &saved) == 0;
  if (raw) {
    termios single = saved;
    single.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    single.c_cc[VMIN] = 1;
    single.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &single);
  }
  std::fgetc(in);
  if (raw) tcsetattr(fd, TCSANOW, &saved);
  std::fputc('\n', out);
  std::fflush(out);
  return true;
}

void pause_console() { pause_console(stdin, stdout, isatty(fileno(stdin)) != 0); }

}  // namespace quellam
