/*
 * Renders JSON values, text, bytes, floats, collections and enum members as Python literal text.
 * repr walks a JSON value through repr_into, which appends to one output string and hands text to
 * quote and doubles to float_repr. quote reads its input through decode_next, one code point at a
 * time, and asks is_printable whether to copy or escape it. The list, set and dict functions take
 * items that are already rendered, so text must be quoted first, as text_set_repr and
 * text_list_repr do. No function keeps state between calls.
 */
#include "qorv_core/pyrepr.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <boost/json/value.hpp>

namespace qorv_core::pyrepr {
namespace {

#include "unicode_tables.inc"

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, padded with zeros; higher bits of v are dropped.
// v = 0xA with digits = 2 gives "0a".
void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Quote character per the language's rule: double quotes only when the text holds ' and no ".
char choose_quote(std::string_view text) {
  bool single = text.find('\'') != std::string_view::npos;
  bool dbl = text.find('"') != std::string_view::npos;
  // Text with both kinds of quote gets single quotes, and the caller then escapes the single
  // quotes inside.
  return single && !dbl ? '"' : '\'';
}

std::string join(const std::vector<std::string>& items, char open, char close) {
  std::string out(1, open);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  out += close;
  return out;
}

// Appends to `out` instead of returning a string, so nested containers build no temporaries. It
// recurses once per nesting level, so stack use follows the depth of the value.
void repr_into(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += kNone; break;
    case boost::json::kind::bool_: out += bool_repr(v.get_bool()); break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: out += float_repr(v.get_double()); break;
    case boost::json::kind::string: out += quote(v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        repr_into(out, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& entry : v.get_object()) {
        if (!first) out += ", ";
        first = false;
        out += quote(entry.key());
        out += ": ";
        repr_into(out, entry.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// Expects a valid code point, as neither surrogates nor the upper limit are checked here. U+00E9
// takes the two-byte branch: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Needs pos < text.size(). It advances pos by at least one on every path, so a loop over the text
// ends. A malformed sequence uses up its first byte only and comes back as 0xDC00 plus that byte,
// so 0xFF gives U+DCFF; encoded surrogates are rejected below, so such a result can only mean a
// bad byte.
char32_t decode_next(std::string_view text, std::size_t& pos) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  // The lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms, and
  // those above 0xF4 because they would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xDC00 + b0;
  }
  // A sequence cut off by the end of the text is malformed; this test also keeps the loop below
  // inside the view.
  if (pos + len > text.size()) {
    ++pos;
    return 0xDC00 + b0;
  }
  for (int i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xDC00 + b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must
  // reach. Decoding then resumes at the second byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xDC00 + b0;
  }
  pos += len;
  return cp;
}

// The table must be sorted, with ranges that don't overlap and inclusive bounds, or the binary
// search gives wrong answers.
bool is_printable(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const auto* begin = std::begin(kPrintableRanges);
  const auto* end = std::end(kPrintableRanges);
  // First range whose upper bound is not below cp.
  const auto* it = std::lower_bound(begin, end, cp, [](const std::uint32_t (&r)[2], char32_t c) { return r[1] < c; });
  // The range found ends at or after cp, so cp lies inside it exactly when the range also starts
  // at or before cp.
  return it != end && (*it)[0] <= cp;
}

std::string quote(std::string_view text) {
  const char q = choose_quote(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += q;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_next(text, pos);
    if (cp == static_cast<char32_t>(q) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (is_printable(cp)) {
      // Copies the source bytes of this code point, so nothing has to be encoded again.
      out.append(text.substr(start, pos - start));
    } else if (cp <= 0xFF) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  }
  out += q;
  return out;
}

// Works byte by byte without decoding, so the two UTF-8 bytes of U+00E9 appear as b'\xc3\xa9'.
std::string bytes_repr(std::string_view bytes) {
  const char q = choose_quote(bytes);
  std::string out = "b";
  out += q;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == static_cast<unsigned char>(q) || b == '\\') {
      out += '\\';
      out += c;
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7F) {
      out += "\\x";
      append_hex(out, b, 2);
    } else {
      out += c;
    }
  }
  out += q;
  return out;
}

std::string float_repr(double value) {
  // NaN, infinities and zeros are settled first, since the steps below rely on nonzero digits
  // followed by an exponent.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp = 0;
  // std::from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());

  // Exponents from -4 to 15 use plain notation: 1e15 prints as 1000000000000000.0, but 1e16 as
  // 1e+16 and 0.00001 as 1e-05.
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  const int point = exp + 1;  // digits before the decimal point
  // For 0.00123 the digits are 123 and exp is -3, so point is -2 and two zeros follow "0.".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point < n) {
    // 12.5 has digits 125 and point 2, giving "12", the dot and "5".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    // 1500.0 has digits 15 and point 4, so two zeros are added; the final ".0" keeps it apart from
    // an integer.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  }
  return out;
}

std::string repr(const boost::json::value& value) {
  std::string out;
  repr_into(out, value);
  return out;
}

std::string list_repr(const std::vector<std::string>& item_reprs) { return join(item_reprs, '[', ']'); }

// Empty braces would denote a dict, so an empty set needs its own form.
std::string set_repr(const std::vector<std::string>& item_reprs) {
  return item_reprs.empty() ? "set()" : join(item_reprs, '{', '}');
}

std::string dict_repr(const std::vector<std::pair<std::string, std::string>>& entry_reprs) {
  std::string out = "{";
  for (std::size_t i = 0; i < entry_reprs.size(); ++i) {
    if (i) out += ", ";
    out += entry_reprs[i].first;
    out += ": ";
    out += entry_reprs[i].second;
  }
  out += '}';
  return out;
}

// The order given is kept and duplicates are not removed.
std::string text_set_repr(const std::vector<std::string>& texts) {
  std::vector<std::string> items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.push_back(quote(t));
  return set_repr(items);
}

std::string text_list_repr(const std::vector<std::string>& texts) {
  std::vector<std::string> items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.push_back(quote(t));
  return list_repr(items);
}

// Text values are quoted, as in <Color.RED: 'red'>; the integer overload prints the bare number.
std::string enum_repr(std::string_view enum_name, std::string_view member_name, std::string_view value) {
  std::string out = "<";
  out.append(enum_name);
  out += '.';
  out.append(member_name);
  out += ": ";
  out += quote(value);
  out += '>';
  return out;
}

std::string enum_repr(std::string_view enum_name, std::string_view member_name, std::int64_t value) {
  std::string out = "<";
  out.append(enum_name);
  out += '.';
  out.append(member_name);
  out += ": ";
  out += std::to_string(value);
  out += '>';
  return out;
}

}  // namespace qorv_core::pyrepr
