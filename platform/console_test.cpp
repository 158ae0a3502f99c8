/*
 * Tests pause_console with temporary files as both streams. When not interactive it writes nothing
 * and reads nothing. When interactive it writes the prompt and a newline and consumes exactly one
 * character.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quellam {
namespace {

// Rewinds first, so the whole of what was written is read back from the start.
std::string contents(std::FILE* f) {
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
  return s;
}

TEST(PauseConsole, NonInteractiveNeitherPromptsNorReads) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fputs("x", in);
  std::rewind(in);
  EXPECT_FALSE(pause_console(in, out, false));
  EXPECT_EQ(contents(out), "");
  EXPECT_EQ(std::fgetc(in), 'x');  // the key is still unread
  std::fclose(in);
  std::fclose(out);
}

TEST(PauseConsole, InteractivePromptsAndConsumesOneKey) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fputs("ab", in);
  std::rewind(in);
  EXPECT_TRUE(pause_console(in, out, true));
  EXPECT_EQ(contents(out), "Press any key to continue . . . \n");
  // Only the first key is consumed, so 'b' is still the next character.
  EXPECT_EQ(std::fgetc(in), 'b');
  std::fclose(in);
  std::fclose(out);
}

}  // namespace
}  // namespace quellam
