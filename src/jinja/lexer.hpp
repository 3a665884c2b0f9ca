// Splits template source into data and tag tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jinja/jinja.hpp"

namespace qorv_zavodizod::jinja {

struct Token {
  enum class Type { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };
  Type type;
  std::string text;  // data, name, operator, string value (unescaped), number text
  int line = 1;
};

// Throws TemplateSyntaxError.
std::vector<Token> tokenize(std::string_view source, const Settings& settings);

std::string describe(const Token& token);

}  // namespace qorv_zavodizod::jinja
