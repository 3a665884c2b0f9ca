/*
 * Splits template source into tokens for the parser. The constructor unifies line endings, then
 * run calls root until the source is used up: root finds the next tag, emits the text before it
 * and hands over to raw, comment or inside, which consume up to the closing. They share src_, the
 * position pos_ and the line counter line_, and pos_ moves only through advance_to. Since push
 * stamps a token with the current line_, a token that should carry its starting line is pushed
 * before the position advances.
 */
#include "jinja/lexer.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::jinja {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// Leaves out line breaks, so skipping the indentation before a line prefix cannot run into the
// next line.
bool is_hspace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only. A byte of a non-ASCII character belongs to none of these classes, so outside a
// string literal inside() rejects it as an unexpected char.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

std::string rstrip(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && is_space(s[n - 1])) --n;
  return std::string(s.substr(0, n));
}

using qorv_core::pyrepr::append_utf8;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Doubles as the end-of-input marker in unescape, where any negative value means a truncated
  // escape.
  return -1;
}

// Backslash escapes of string literals.
std::string unescape(std::string_view s, int line) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash that is the last character has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case '\n': break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': case 'u': case 'U': {
        // The digit count is fixed: "\x41" reads two digits, 4 * 16 + 1 = 65, and gives "A". Eight
        // digits are the most, so cp cannot overflow 32 bits before the range check.
        std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          int h = i + 1 + k < s.size() ? hex_value(s[i + 1 + k]) : -1;
          if (h < 0) throw TemplateSyntaxError(fmt::format("truncated \\{} escape in string literal", e), line);
          cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        if (cp > 0x10FFFF) throw TemplateSyntaxError("illegal Unicode character in string literal", line);
        // Leaves i on the last digit; the loop's own increment then steps past it.
        i += digits;
        append_utf8(out, cp);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
          // Octal escapes take up to three digits, the first already being in e: "\101" goes 1, 8,
          // 65 and gives "A". A digit 8 or 9 ends the escape.
          for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k)
            cp = cp * 8 + static_cast<std::uint32_t>(s[++i] - '0');
          append_utf8(out, cp);
        } else {
          // Unknown escapes keep their backslash, so "\d" stays two characters.
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

class Lexer {
 public:
  Lexer(std::string_view source, const Settings& s) : s_(s) {
    // Line endings become "\n"; one trailing newline is dropped unless kept.
    src_.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\r') {
        // Both "\r\n" and a lone "\r" end up as one "\n", so the rest of the class looks for "\n"
        // only and the line count holds for every style.
        src_ += '\n';
        if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      } else {
        src_ += source[i];
      }
    }
    if (!s.keep_trailing_newline && !src_.empty() && src_.back() == '\n') src_.pop_back();
  }

  std::vector<Token> run() {
    while (pos_ < src_.size()) root();
    push(Token::Type::Eof, "");
    // The tokens are moved out, so a Lexer is good for one run.
    return std::move(out_);
  }

 private:
  enum class Tag { None, Raw, Variable, Block, Comment, LineStatement, LineComment };

  bool at(std::size_t p, std::string_view what) const {
    // p may equal the source size but not exceed it, or compare throws. An empty string never
    // matches, and neither does one cut off by the end of the source.
    return !what.empty() && src_.compare(p, what.size(), what) == 0 && p + what.size() <= src_.size();
  }

  void push(Token::Type t, std::string text) { out_.push_back(Token{t, std::move(text), line_}); }

  std::string normalize(std::string_view s) const {
    // The source holds only "\n" by now, so this is where text gets the configured line ending,
    // for example "\r\n".
    if (s_.newline_sequence == "\n") return std::string(s);
    std::string r;
    for (char c : s) {
      if (c == '\n') r += s_.newline_sequence;
      else r += c;
    }
    return r;
  }

  void advance_to(std::size_t p) {
    line_ += static_cast<int>(std::count(src_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                         src_.begin() + static_cast<std::ptrdiff_t>(p), '\n'));
    // Tells emit_text whether the next text begins at a line start. When the position does not
    // move, the old answer stays valid.
    line_starting_ = p > pos_ ? src_[p - 1] == '\n' : line_starting_;
    pos_ = p;
  }

  // Length of "{% raw %}" at p, or 0.
  std::size_t match_raw_begin(std::size_t p) const {
    if (!at(p, s_.block_start_string)) return 0;
    std::size_t q = p + s_.block_start_string.size();
    // The sign is only skipped here to measure the tag; root reads it again to decide about
    // stripping the text before it.
    if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) ++q;
    while (q < src_.size() && is_space(src_[q])) ++q;
    if (!at(q, "raw")) return 0;
    q += 3;
    while (q < src_.size() && is_space(src_[q])) ++q;
    // With "-" the whitespace after the tag counts towards its length, so it never becomes part of
    // the raw text.
    if (at(q, "-" + s_.block_end_string)) {
      q += 1 + s_.block_end_string.size();
      while (q < src_.size() && is_space(src_[q])) ++q;
      return q - p;
    }
    if (at(q, s_.block_end_string)) return q + s_.block_end_string.size() - p;
    return 0;
  }

  // Which tag starts at p and where its opening ends.
  Tag match_tag(std::size_t p, std::size_t& end) const {
    // Must come before the loop, because "{% raw %}" would also match as an ordinary block
    // opening.
    if (std::size_t n = match_raw_begin(p)) {
      end = p + n;
      return Tag::Raw;
    }
    for (const auto& [len, tag] : order_) {
      (void)len;
      switch (tag) {
        case Tag::Variable:
          if (at(p, s_.variable_start_string)) return end = p + s_.variable_start_string.size(), tag;
          break;
        case Tag::Block:
          if (at(p, s_.block_start_string)) return end = p + s_.block_start_string.size(), tag;
          break;
        case Tag::Comment:
          if (at(p, s_.comment_start_string)) return end = p + s_.comment_start_string.size(), tag;
          break;
        case Tag::LineStatement: {
          // A line statement may only start at the beginning of a line. Its indentation is skipped
          // along with the prefix and so is not output.
          if (p != 0 && src_[p - 1] != '\n') break;
          std::size_t q = p;
          while (q < src_.size() && is_hspace(src_[q])) ++q;
          // The prefix has a value here, since build_order adds this tag only when it is set; the
          // same holds for line comments.
          if (at(q, *s_.line_statement_prefix)) return end = q + s_.line_statement_prefix->size(), tag;
          break;
        }
        case Tag::LineComment: {
          // A line comment may also follow other text. With the prefix "##" and "foo  ## x", the
          // match begins right after "foo", so the two blanks vanish with the comment.
          if (p != 0 && src_[p - 1] != '\n' && is_space(src_[p - 1])) break;
          std::size_t q = p;
          while (q < src_.size() && is_hspace(src_[q])) ++q;
          if (at(q, *s_.line_comment_prefix)) return end = q + s_.line_comment_prefix->size(), tag;
          break;
        }
        default:
          break;
      }
    }
    return Tag::None;
  }

  void build_order() {
    // Longest opening first; equal lengths in a fixed order.
    auto add = [&](std::size_t len, Tag t) { order_.emplace_back(len, t); };
    add(s_.variable_start_string.size(), Tag::Variable);
    if (s_.line_statement_prefix) add(s_.line_statement_prefix->size(), Tag::LineStatement);
    if (s_.line_comment_prefix) add(s_.line_comment_prefix->size(), Tag::LineComment);
    add(s_.comment_start_string.size(), Tag::Comment);
    add(s_.block_start_string.size(), Tag::Block);
    // An insertion sort that swaps only on strictly smaller lengths, so equal ones keep the order
    // added above. With "<%" for blocks and "<%=" for variables, the longer one must be tried
    // first or "<%= x" would open a block.
    for (std::size_t i = 1; i < order_.size(); ++i)
      for (std::size_t j = i; j > 0 && order_[j - 1].first < order_[j].first; --j) std::swap(order_[j - 1], order_[j]);
  }

  // Emits text before a tag, applying "-" / "+" and lstrip_blocks.
  void emit_text(std::string text, char sign, bool lstrip_applies) {
    if (sign == '-') {
      // Strips across line breaks too, unlike lstrip_blocks, which clears only the last line.
      text = rstrip(text);
    } else if (sign != '+' && s_.lstrip_blocks && lstrip_applies) {
      std::size_t nl = text.rfind('\n');
      std::size_t l_pos = nl == std::string::npos ? 0 : nl + 1;
      // Blanks count as indentation only if they start a line. In "{{ a }}  {% if b %}" the text
      // is two blanks with no newline and line_starting_ is false, so they stay.
      if (l_pos > 0 || line_starting_) {
        bool all_space = l_pos < text.size();
        for (std::size_t i = l_pos; i < text.size(); ++i)
          if (!is_space(text[i])) all_space = false;
        // Cuts back to just after the newline: "a\n  " becomes "a\n".
        if (all_space) text.resize(l_pos);
      }
    }
    if (!text.empty()) push(Token::Type::Data, normalize(text));
  }

  void root() {
    if (order_.empty()) build_order();
    std::size_t p = pos_;
    std::size_t end = 0;
    Tag tag = Tag::None;
    // Stops at the first position where a tag opens, so the text before it contains no tag.
    for (; p < src_.size(); ++p) {
      tag = match_tag(p, end);
      if (tag != Tag::None) break;
    }
    std::string text = src_.substr(pos_, p - pos_);
    if (tag == Tag::None) {
      push(Token::Type::Data, normalize(text));
      advance_to(src_.size());
      return;
    }
    char sign = 0;
    // A sign directly after the opening is always taken as whitespace control: "{{-1}}" strips the
    // text before it and evaluates 1, not -1.
    if (tag != Tag::Raw && end < src_.size() && (src_[end] == '-' || src_[end] == '+')) sign = src_[end++];
    if (tag == Tag::Raw) {
      // For raw, end already lies behind the whole tag, so the sign is looked up after the opening
      // instead.
      std::size_t q = p + s_.block_start_string.size();
      if (src_[q] == '-' || src_[q] == '+') sign = src_[q];
    }
    // Counted before text is moved away. line_ itself stays put until emit_text has stamped the
    // data token with the line where the text starts.
    int tag_line = line_ + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    // lstrip_blocks leaves variables out, so indentation before "{{" is output.
    emit_text(std::move(text), sign, tag != Tag::Variable);
    advance_to(end);
    line_ = tag_line + static_cast<int>(std::count(src_.begin() + static_cast<std::ptrdiff_t>(p),
                                                   src_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    switch (tag) {
      case Tag::Raw: raw(); break;
      case Tag::Comment: comment(); break;
      case Tag::LineComment: {
        std::size_t q = src_.find('\n', pos_);
        // Stops in front of the newline, which then comes out as ordinary text.
        advance_to(q == std::string::npos ? src_.size() : q);
        break;
      }
      case Tag::Variable:
        push(Token::Type::VarBegin, "");
        inside(tag);
        break;
      case Tag::Block:
      case Tag::LineStatement:
        push(Token::Type::BlockBegin, "");
        inside(tag);
        break;
      default:
        break;
    }
  }

  // Position after the "-%}" / "+%}" / "%}" closing at p, or npos.
  std::size_t block_close(std::size_t p) const {
    const std::string& e = s_.block_end_string;
    // "+" keeps the newline after the tag even with trim_blocks on.
    if (at(p, "+" + e)) return p + 1 + e.size();
    if (at(p, "-" + e)) {
      std::size_t q = p + 1 + e.size();
      while (q < src_.size() && is_space(src_[q])) ++q;
      return q;
    }
    if (at(p, e)) {
      std::size_t q = p + e.size();
      // At most one newline is dropped: "%}\n\n" still leaves an empty line, whereas "-%}"
      // swallows the whole run of whitespace.
      if (s_.trim_blocks && q < src_.size() && src_[q] == '\n') ++q;
      return q;
    }
    return std::string::npos;
  }

  void raw() {
    int start_line = line_;
    for (std::size_t p = pos_; p < src_.size(); ++p) {
      // Only a complete endraw tag ends the section. Anything else that looks like a tag fails one
      // of the checks below, and the scan goes on with it as plain text.
      if (!at(p, s_.block_start_string)) continue;
      std::size_t q = p + s_.block_start_string.size();
      char sign = 0;
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) sign = src_[q++];
      while (q < src_.size() && is_space(src_[q])) ++q;
      if (!at(q, "endraw")) continue;
      q += 6;
      while (q < src_.size() && is_space(src_[q])) ++q;
      std::size_t close = block_close(q);
      if (close == std::string::npos) continue;
      emit_text(src_.substr(pos_, p - pos_), sign, true);
      advance_to(close);
      return;
    }
    throw TemplateSyntaxError("Missing end of raw directive", start_line);
  }

  void comment() {
    const std::string& e = s_.comment_end_string;
    for (std::size_t p = pos_; p < src_.size(); ++p) {
      // Comments leave no token. The signed closings are tested first so that the sign acts as
      // whitespace control for the text that follows.
      if (at(p, "+" + e)) return advance_to(p + 1 + e.size());
      if (at(p, "-" + e)) {
        std::size_t q = p + 1 + e.size();
        while (q < src_.size() && is_space(src_[q])) ++q;
        return advance_to(q);
      }
      if (at(p, e)) {
        std::size_t q = p + e.size();
        if (s_.trim_blocks && q < src_.size() && src_[q] == '\n') ++q;
        return advance_to(q);
      }
    }
    throw TemplateSyntaxError("Missing end of comment tag", line_);
  }

  // End of the tag at pos_ when it closes there, or npos.
  std::size_t tag_end(Tag tag) const {
    if (tag == Tag::Variable) {
      const std::string& e = s_.variable_end_string;
      // Tested before operators are read, so the "-" of "-}}" does not turn into a minus token.
      if (at(pos_, "-" + e)) {
        std::size_t q = pos_ + 1 + e.size();
        while (q < src_.size() && is_space(src_[q])) ++q;
        return q;
      }
      if (at(pos_, e)) return pos_ + e.size();
      return std::string::npos;
    }
    if (tag == Tag::Block) return block_close(pos_);
    // Line statement: trailing blanks up to the last newline of the run, or the end.
    std::size_t q = pos_;
    std::size_t last_nl = std::string::npos;
    while (q < src_.size() && is_space(src_[q])) {
      if (src_[q] == '\n') last_nl = q;
      ++q;
    }
    // Ends after the last newline of the run, so blank lines following a line statement are
    // swallowed with it.
    if (last_nl != std::string::npos) return last_nl + 1;
    if (q == src_.size()) return q;
    return std::string::npos;
  }

  void inside(Tag tag) {
    // Brackets still open, innermost last.
    std::vector<char> stack;
    static const char* const ops3[] = {"**", "//", "==", "!=", ">=", "<="};
    while (true) {
      if (pos_ >= src_.size()) {
        const char* what = tag == Tag::Variable ? "end of print statement" : "end of statement block";
        throw TemplateSyntaxError(fmt::format("unexpected end of template, expected '{}'.", what), line_);
      }
      // The closing counts only outside brackets. In "{{ {'a': {}}}}" the first two braces close
      // the dicts and the last two end the tag.
      if (stack.empty()) {
        std::size_t e = tag_end(tag);
        if (e != std::string::npos) {
          // Pushed before advancing, so it carries the line of the closing even when "-" swallows
          // newlines after it.
          push(tag == Tag::Variable ? Token::Type::VarEnd : Token::Type::BlockEnd, "");
          advance_to(e);
          return;
        }
      }
      char c = src_[pos_];
      if (is_space(c)) {
        std::size_t q = pos_;
        while (q < src_.size() && is_space(src_[q])) {
          // A line statement ends at its newline unless brackets are open.
          if (tag == Tag::LineStatement && stack.empty() && src_[q] == '\n') break;
          ++q;
        }
        if (q == pos_) ++q;
        advance_to(q);
        continue;
      }
      if (is_digit(c)) {
        number();
        continue;
      }
      if (is_name_start(c)) {
        std::size_t q = pos_;
        while (q < src_.size() && is_name_char(src_[q])) ++q;
        push(Token::Type::Name, src_.substr(pos_, q - pos_));
        advance_to(q);
        continue;
      }
      if (c == '\'' || c == '"') {
        std::size_t q = pos_ + 1;
        while (q < src_.size() && src_[q] != c) q += src_[q] == '\\' ? 2 : 1;
        if (q >= src_.size()) throw TemplateSyntaxError("unexpected char '" + std::string(1, c) + "'", line_);
        int l = line_;
        // Line endings are converted before escapes are decoded, so a written "\n" escape still
        // gives a plain newline.
        std::string value = unescape(normalize(std::string_view(src_).substr(pos_ + 1, q - pos_ - 1)), l);
        push(Token::Type::String, std::move(value));
        advance_to(q + 1);
        continue;
      }
      std::string op;
      for (const char* o : ops3)
        if (at(pos_, o)) op = o;
      if (op.empty()) {
        static const std::string_view singles = "+-/*%~[](){}><=.:|,;";
        if (singles.find(c) == std::string_view::npos)
          throw TemplateSyntaxError(fmt::format("unexpected char '{}' at {}", c, pos_), line_);
        op = std::string(1, c);
      }
      if (op == "(" || op == "[" || op == "{") {
        stack.push_back(op[0]);
      } else if (op == ")" || op == "]" || op == "}") {
        // Finds the opening bracket that this one must match; "(]" fails and the message names the
        // expected ")".
        char open = op == ")" ? '(' : op == "]" ? '[' : '{';
        if (stack.empty()) throw TemplateSyntaxError(fmt::format("unexpected '{}'", op), line_);
        if (stack.back() != open) {
          char want = stack.back() == '(' ? ')' : stack.back() == '[' ? ']' : '}';
          throw TemplateSyntaxError(fmt::format("unexpected '{}', expected '{}'", op, want), line_);
        }
        stack.pop_back();
      }
      push(Token::Type::Op, op);
      advance_to(pos_ + op.size());
    }
  }

  void number() {
    auto digits = [&](std::size_t q) {
      // (\d+_)*\d+
      std::size_t start = q;
      while (q < src_.size() && is_digit(src_[q])) {
        ++q;
        // An underscore is taken only between digits: "1_000" is one number, while "1_" ends after
        // the 1.
        if (q + 1 < src_.size() && src_[q] == '_' && is_digit(src_[q + 1])) ++q;
      }
      return q == start ? std::string::npos : q;
    };
    std::size_t q = digits(pos_);
    bool is_float = false;
    // After a dot the digits are an index, so "x.0.1" gives 0 and 1 as separate integers, not the
    // float 0.1.
    bool after_dot = pos_ > 0 && src_[pos_ - 1] == '.';
    if (!after_dot) {
      std::size_t f = q;
      if (f < src_.size() && src_[f] == '.') {
        std::size_t d = digits(f + 1);
        // A dot without digits after it is left for the operator branch, so "1.foo" is an integer,
        // a dot and a name.
        if (d != std::string::npos) {
          f = d;
          is_float = true;
        }
      }
      if (f < src_.size() && (src_[f] == 'e' || src_[f] == 'E')) {
        std::size_t e = f + 1;
        if (e < src_.size() && (src_[e] == '+' || src_[e] == '-')) ++e;
        std::size_t d = digits(e);
        if (d != std::string::npos) {
          f = d;
          is_float = true;
        }
      }
      // f moves ahead only when a fraction or exponent is complete; otherwise the token ends after
      // the integer digits. "1.5e3" is one float.
      if (is_float) q = f;
    }
    std::string text;
    for (std::size_t i = pos_; i < q; ++i)
      if (src_[i] != '_') text += src_[i];
    push(is_float ? Token::Type::Float : Token::Type::Int, std::move(text));
    advance_to(q);
  }

  // Held by reference, so the settings must outlive the Lexer; tokenize uses it within a single
  // expression.
  const Settings& s_;
  std::string src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool line_starting_ = true;
  // Opening length and tag, in the order match_tag tries them; filled on the first call of root.
  std::vector<std::pair<std::size_t, Tag>> order_;
  std::vector<Token> out_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source, const Settings& settings) {
  return Lexer(source, settings).run();
}

std::string describe(const Token& t) {
  switch (t.type) {
    case Token::Type::Data: return "template data";
    case Token::Type::VarBegin: return "begin of print statement";
    case Token::Type::VarEnd: return "end of print statement";
    case Token::Type::BlockBegin: return "begin of statement block";
    case Token::Type::BlockEnd: return "end of statement block";
    case Token::Type::Eof: return "end of template";
    case Token::Type::String: return "string";
    case Token::Type::Int: return "integer";
    case Token::Type::Float: return "float";
    // The remaining tokens, such as names and operators, are shown by their own text in quotes.
    default: return "'" + t.text + "'";
  }
}

}  // namespace qorv_zavodizod::jinja
