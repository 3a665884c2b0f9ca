#include "qorv_zavodizod/prompt_formatter/openai_prompt_formatter.hpp"

namespace qorv_zavodizod::prompt_formatter {

namespace {

// First letter of each run of letters upper case, the others lower case.
std::string title_case(std::string_view text) {
  std::string out(text);
  bool in_word = false;
  for (char& c : out) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      if (in_word && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!in_word && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    in_word = letter;
  }
  return out;
}

}  // namespace

std::string OpenAIPromptFormatter::_format(const std::vector<RoleText>& prompt) const {
  std::string out;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    if (i > 0) out += '\n';
    out += title_case(prompt[i].first.value());
    out += ": ";
    out += prompt[i].second;
  }
  return out;
}

}  // namespace qorv_zavodizod::prompt_formatter
