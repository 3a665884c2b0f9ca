/*
 * Turns JSON-like text into a Boost.JSON value, trying a strict parse first and falling back to a
 * forgiving recursive-descent reader. repair_json passes rejected text through strip_fence to
 * Reader, whose read_value picks an object, array, string, number or word routine by the first
 * character. The routines share one cursor, pos_, and one nesting count, depth_. A routine that
 * cannot use a character leaves the cursor on it, so that its caller decides what to do. Malformed
 * syntax is absorbed, while nesting beyond the bound ends in a JsonRepairError.
 */
#include "json_repair/repair.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::json_repair {

QORV_CORE_ERROR_INFO(JsonRepairError, qorv_core::BaseError, "JsonRepairError", std::nullopt,
                     "The JSON text is nested too deeply.", qorv_core::RecoveryInfo{{"retryable", false}})

namespace json = boost::json;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_closer(char c) { return c == '}' || c == ']'; }

// Requires is_hex(c): what is neither a digit nor a lowercase letter is taken as 'A' to 'F'.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

using qorv_core::pyrepr::append_utf8;

// The content of the first Markdown code fence, or the text itself when it has none.
std::string_view strip_fence(std::string_view text) {
  auto open = text.find("```");
  if (open == std::string_view::npos) return text;
  // The rest of the opening line, such as "json", is a language tag and is dropped. Without a line
  // break it stays in the text, and read_document skips it when a bracket follows.
  auto body = text.find('\n', open + 3);
  if (body == std::string_view::npos) return text.substr(open + 3);
  ++body;
  auto close = text.find("```", body);
  return close == std::string_view::npos ? text.substr(body) : text.substr(body, close - body);
}

// Works on a view, so the text must outlive the Reader. One object reads one document, as pos_ and
// depth_ are not reset.
class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

  // Reads the value that starts at the first '{' or '[', or a lone scalar; nothing gives "".
  json::value read_document() {
    // Jumping to the first bracket skips prose, so 'Result: {"a":1} ok' gives {"a":1}. Text after
    // the value is not looked at.
    auto start = s_.find_first_of("{[");
    if (start != std::string_view::npos) {
      pos_ = start;
      return read_value();
    }
    skip_space();
    if (at_end()) return json::string();
    char c = s_[pos_];
    if (c == '"' || c == '\'' || c == '-' || c == '+' || c == '.' || is_digit(c)) return read_value();
    // A bare word counts here only when it is a literal. Other prose gives "", although read_value
    // would turn the same word into a string.
    auto word = read_word();
    if (auto lit = literal(word)) return *lit;
    return json::string();
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // The '\0' at the end matches no delimiter, so callers can compare without a bounds check.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_space() {
    while (!at_end() && is_space(s_[pos_])) ++pos_;
  }

  // Paired with --depth_ at the end of read_object and read_array. The bound also limits their
  // recursion through read_value: with max_depth_ 2, "[[1]]" passes and a third '[' throws.
  void enter() {
    if (++depth_ > max_depth_)
      throw JsonRepairError("The JSON text is nested deeper than " + std::to_string(max_depth_) + " levels.");
  }

  json::value read_value() {
    skip_space();
    if (at_end()) return nullptr;
    char c = s_[pos_];
    if (c == '{') return read_object();
    if (c == '[') return read_array();
    if (c == '"' || c == '\'') return read_string();
    // read_number leaves pos_ alone when it fails, so "-Infinity" and "1st" are read again from
    // their start as words.
    if (c == '-' || c == '+' || c == '.' || is_digit(c)) {
      if (auto n = read_number()) return *n;
    }
    auto word = read_word();
    if (auto lit = literal(word)) return *lit;
    return json::string(word);
  }

  json::value read_object() {
    enter();
    ++pos_;  // '{'
    json::object obj;
    for (;;) {
      skip_space();
      // Runs of commas count as one, which covers leading, doubled and trailing ones: {,"a":1,,}
      // gives {"a":1}.
      while (peek() == ',') {
        ++pos_;
        skip_space();
      }
      if (at_end()) break;
      char c = s_[pos_];
      if (c == '}') {
        ++pos_;
        break;
      }
      // The same ']' also ends the objects around this one, up to the nearest array, as each meets
      // it in turn.
      if (c == ']') break;  // mismatched closer: leave it to the enclosing array
      std::size_t before = pos_;
      std::string key = (c == '"' || c == '\'') ? read_string_text(true) : read_key_word();
      skip_space();
      if (peek() == ':') {
        ++pos_;
      } else if (at_end() || is_closer(peek()) || peek() == ',') {
        // A key without a value.
        if (!key.empty()) obj[key] = nullptr;
        if (pos_ == before) ++pos_;
        continue;
      }
      skip_space();
      // A colon with nothing behind it gives null, as for a in {"a":,"b":1}. read_value would
      // return an empty string at the comma.
      if (at_end() || is_closer(peek()) || peek() == ',') {
        obj[key] = nullptr;
        continue;
      }
      // A repeated key overwrites the earlier value. A missing colon also ends up here, so {a "b"}
      // gives {"a":"b"}.
      obj[key] = read_value();
      if (pos_ == before) ++pos_;  // guarantee progress on input no rule consumes
    }
    --depth_;
    return obj;
  }

  json::value read_array() {
    enter();
    ++pos_;  // '['
    json::array arr;
    for (;;) {
      skip_space();
      while (peek() == ',') {
        ++pos_;
        skip_space();
      }
      if (at_end()) break;
      char c = s_[pos_];
      if (c == ']') {
        ++pos_;
        break;
      }
      if (c == '}') break;  // mismatched closer: leave it to the enclosing object
      std::size_t before = pos_;
      arr.push_back(read_value());
      // read_value consumes nothing at a ':', and without this step the loop would not end.
      if (pos_ == before) ++pos_;
    }
    --depth_;
    return arr;
  }

  json::value read_string() { return json::string(read_string_text(false)); }

  // True when the quote at `i` ends a string: it is followed, after spaces, by a delimiter or the
  // end, or the spaces hold a line break.
  bool closes_string(std::size_t i, bool key) const {
    // Keeps unescaped inner quotes: in "say "hi" now" the quotes around hi are followed by h and
    // n, so both stay text. The scan covers just the gap behind one quote, which keeps the total
    // work linear.
    std::size_t j = i + 1;
    bool newline = false;
    while (j < s_.size() && is_space(s_[j])) {
      if (s_[j] == '\n') newline = true;
      ++j;
    }
    if (j >= s_.size() || newline) return true;
    char c = s_[j];
    if (key) return c == ':' || c == ',' || is_closer(c);
    return c == ',' || c == ':' || is_closer(c);
  }

  std::string read_string_text(bool key) {
    char quote = s_[pos_++];
    std::string out;
    while (!at_end()) {
      char c = s_[pos_];
      if (c == quote && closes_string(pos_, key)) {
        ++pos_;
        return out;
      }
      if (c == '\\' && pos_ + 1 < s_.size()) {
        char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'u': out += read_unicode_escape(); break;
          default: out += e; break;  // \" \' \\ \/ and unknown escapes keep the character
        }
        continue;
      }
      out += c;
      ++pos_;
    }
    // No closing quote: the string runs to the end, less the closers and commas that end it there.
    std::size_t keep = out.size();
    // In {"a": "hel} the text read is hel}, and trimming gives {"a":"hel"}. At depth 0 no
    // container is open, so such characters stay in the string.
    while (keep > 0 && (is_space(out[keep - 1]) || is_closer(out[keep - 1]) || out[keep - 1] == ',') &&
           depth_ > 0)
      --keep;
    out.resize(keep);
    return out;
  }

  std::string read_unicode_escape() {
    auto read4 = [&](std::uint32_t& cp) {
      if (pos_ + 4 > s_.size()) return false;
      cp = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        if (!is_hex(s_[pos_ + k])) return false;
        cp = cp * 16 + static_cast<std::uint32_t>(hex_value(s_[pos_ + k]));
      }
      pos_ += 4;
      return true;
    };
    std::uint32_t cp = 0;
    std::string out;
    if (!read4(cp)) return "u";
    if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
      std::size_t save = pos_;
      pos_ += 2;
      std::uint32_t low = 0;
      if (read4(low) && low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return out;
      }
      // No low surrogate followed, so the second escape is left for the string loop to decode by
      // itself.
      pos_ = save;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // lone surrogate
    append_utf8(out, cp);
    return out;
  }

  // An unquoted key: everything up to ':' or a delimiter, trimmed.
  std::string read_key_word() {
    std::size_t start = pos_;
    while (!at_end() && s_[pos_] != ':' && s_[pos_] != ',' && !is_closer(s_[pos_]) && s_[pos_] != '{' &&
           s_[pos_] != '[' && s_[pos_] != '"')
      ++pos_;
    std::string_view word = s_.substr(start, pos_ - start);
    while (!word.empty() && is_space(word.back())) word.remove_suffix(1);
    return std::string(word);
  }

  // An unquoted word in value position: up to a delimiter, trimmed.
  std::string read_word() {
    std::size_t start = pos_;
    // The line break ends a word here but not in read_key_word, so "a: hello world" and "b: 2" on
    // separate lines need no comma between them.
    while (!at_end() && s_[pos_] != ',' && s_[pos_] != ':' && !is_closer(s_[pos_]) && s_[pos_] != '{' &&
           s_[pos_] != '[' && s_[pos_] != '"' && s_[pos_] != '\n')
      ++pos_;
    std::string_view word = s_.substr(start, pos_ - start);
    while (!word.empty() && is_space(word.back())) word.remove_suffix(1);
    return std::string(word);
  }

  // Spelling is case-sensitive, so "TRUE" becomes a string. nullopt means no literal, which
  // differs from an optional that contains JSON null.
  static std::optional<json::value> literal(std::string_view w) {
    if (w == "true" || w == "True") return json::value(true);
    if (w == "false" || w == "False") return json::value(false);
    if (w == "null" || w == "None") return json::value(nullptr);
    if (w == "NaN") return json::value(std::numeric_limits<double>::quiet_NaN());
    if (w == "Infinity" || w == "+Infinity") return json::value(std::numeric_limits<double>::infinity());
    if (w == "-Infinity") return json::value(-std::numeric_limits<double>::infinity());
    return std::nullopt;
  }

  // A number; on text that is no number the position is left unchanged.
  std::optional<json::value> read_number() {
    std::size_t start = pos_;
    std::size_t i = pos_;
    if (s_[i] == '-' || s_[i] == '+') ++i;
    std::size_t digits_start = i;
    while (i < s_.size() && is_digit(s_[i])) ++i;
    bool is_float = false;
    std::size_t int_digits = i - digits_start;
    std::size_t frac_digits = 0;
    if (i < s_.size() && s_[i] == '.') {
      std::size_t f = i + 1;
      while (f < s_.size() && is_digit(s_[f])) ++f;
      frac_digits = f - i - 1;
      if (int_digits + frac_digits > 0) {
        is_float = true;
        i = f;
      }
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      std::size_t e = i + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      std::size_t exp_start = e;
      while (e < s_.size() && is_digit(s_[e])) ++e;
      // An 'e' without exponent digits is not consumed, so "1e" fails the delimiter check below
      // and becomes a word.
      if (e > exp_start) {
        is_float = true;
        i = e;
      }
    }
    // A number followed directly by letters is a word ("1st", "2024-01-01").
    if (i < s_.size() && !is_space(s_[i]) && s_[i] != ',' && s_[i] != ':' && !is_closer(s_[i]) &&
        s_[i] != '"' && s_[i] != '\'')
      return std::nullopt;
    std::string text(s_.substr(start, i - start));
    if (text[0] == '+') text.erase(0, 1);
    pos_ = i;
    if (!is_float) {
      std::error_code ec;
      // Gives an integer kind where the number fits one. "007" is no valid JSON, so it falls
      // through to strtod and becomes 7.0.
      json::value v = json::parse(text, ec);
      if (!ec) return v;
    }
    // Leading or trailing dots ("5.", ".5") are not JSON; strtod reads them.
    return json::value(std::strtod(text.c_str(), nullptr));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
};

}  // namespace

json::value repair_json(std::string_view text, const RepairOptions& options) {
  json::parse_options strict;
  strict.max_depth = options.max_depth;
  std::error_code ec;
  // Text that parses is returned before strip_fence runs, so backticks inside a valid string do no
  // harm.
  json::value value = qorv_core::parse_json(text, ec, {}, strict);
  if (!ec) return value;
  if (ec == json::error::too_deep)
    throw JsonRepairError("The JSON text is nested deeper than " + std::to_string(options.max_depth) + " levels.");
  return Reader(strip_fence(text), options.max_depth).read_document();
}

}  // namespace qorv_zavodizod::json_repair
