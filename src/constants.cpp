/*
 * Collects the names written between single braces in a text, in order and with repeats.
 */
#include "qorv_zavodizod/constants.hpp"

namespace qorv_zavodizod::constants {

std::vector<std::string> KeyExtractorRegex::findall(std::string_view text) const {
  std::vector<std::string> keys;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    bool opens = text[i] == '{' && (i == 0 || text[i - 1] != '{') && (i + 1 >= n || text[i + 1] != '{');
    if (!opens) {
      ++i;
      continue;
    }
    std::size_t close = std::string_view::npos;
    // The closing brace must be on the same line and touch no other closing brace, so "{a} {{b}}
    // {c}" yields a and c, and "{}" yields an empty key.
    for (std::size_t j = i + 1; j < n && text[j] != '\n'; ++j) {
      if (text[j] == '}' && text[j - 1] != '}' && (j + 1 >= n || text[j + 1] != '}')) {
        close = j;
        break;
      }
    }
    if (close == std::string_view::npos) {
      ++i;
      continue;
    }
    keys.emplace_back(text.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  return keys;
}

}  // namespace qorv_zavodizod::constants
