#pragma once

#include <string>

namespace quellam {

// The key an option word is matched by: up to four characters after the "-",
// A-Z folded to lower case; empty for a word that is not an option.
inline std::string OptionKey(const char* word) {
  if (word == nullptr || word[0] != '-' || word[1] == '\0') return {};
  std::string key;
  for (const char* c = word + 1; *c != '\0' && key.size() < 4; ++c) {
    key += (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c - 'A' + 'a') : *c;
  }
  return key;
}

}  // namespace quellam
