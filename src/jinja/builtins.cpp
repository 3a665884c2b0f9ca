// Built-in filters, tests, globals and methods.
#include "jinja/builtins.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

namespace qorv_zavodizod::jinja {
namespace {

// The [[noreturn]] mark lets callers end a branch here without a return value, as abs_value and
// hash_key do. Bad input throws TemplateRuntimeError this way, while integers that do not fit 64
// bits throw LimitError.
[[noreturn]] void type_error(const std::string& msg) { throw TemplateRuntimeError(msg); }

// Integer part of a finite float; values beyond 64 bits are refused.
std::int64_t float_to_int(double d) {
  // Tested before the cast, since converting NaN, infinity or an out-of-range double to an integer
  // is undefined behaviour.
  if (!std::isfinite(d)) type_error("cannot convert float infinity or NaN to integer");
  double t = std::trunc(d);
  // The bounds are -2^63 and 2^63, both exact as doubles. The upper test uses >= because 2^63
  // itself does not fit, and INT64_MAX has no exact double to compare with.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) throw LimitError("integer overflow");
  return static_cast<std::int64_t>(t);
}

// Positional argument i, else keyword `name`, else the default.
Value arg(const CallArgs& a, std::size_t i, std::string_view name, Value def = Value(Undefined{})) {
  if (i < a.args.size()) return a.args[i];
  for (const auto& [k, v] : a.kwargs)
    if (k == name) return v;
  return def;
}
// An absent argument comes back from arg as an Undefined with an empty hint. An Undefined that
// carries a hint, such as the one the first filter returns for an empty list, counts as given.
bool given(const Value& v) { return !(v.is_undefined() && v.as_undefined().hint.empty()); }

Runtime& rt_of(CallArgs& a) { return *a.rt; }

// Covers ASCII whitespace and the separators 0x1c to 0x1f. Bytes from 0x80 up do not match, so a
// byte-wise scan cannot cut inside a multi-byte UTF-8 character.
bool is_ws(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); }

// Changes the letters A to Z and nothing else. The bytes of non-ASCII characters pass through, so
// UTF-8 stays intact and "É" keeps its case.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns a reference into v, which lasts no longer than v. A caller that passes a temporary must
// use the result within the same full expression or copy it.
const std::string& need_str(const Value& v, const char* what) {
  if (!v.is_string()) type_error(fmt::format("{} expects a string, got '{}'", what, type_name(v)));
  return v.as_string();
}

// Booleans count as 0 and 1. Floats are refused even when whole, so 3.0 is an error.
std::int64_t need_int(const Value& v, const char* what) {
  if (v.is_bool()) return v.as_bool();
  if (!v.is_int()) type_error(fmt::format("{} expects an integer, got '{}'", what, type_name(v)));
  return v.as_int();
}

// Works on characters rather than bytes and moves b and e inwards until they meet a character
// outside the set. If the left pass uses up the text, b equals e and the result is empty.
std::string strip(const std::string& s, const Value& chars, bool left, bool right) {
  if (given(chars) && !chars.is_none() && !chars.is_string()) type_error("strip arg must be None or str");
  auto in_set = [&](std::string_view c) {
    if (!given(chars) || chars.is_none()) return c.size() == 1 && is_ws(static_cast<unsigned char>(c[0]));
    // c is one whole character, so chars acts as a set and not as a prefix: stripping "ab" from
    // "baxab" leaves "x". An empty chars string matches nothing and strips nothing.
    return chars.as_string().find(c) != std::string::npos;
  };
  auto cs = utf8_chars(s);
  std::size_t b = 0, e = cs.size();
  if (left)
    while (b < e && in_set(cs[b])) ++b;
  if (right)
    while (e > b && in_set(cs[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) out += cs[i];
  return out;
}

// Without a separator, runs of whitespace divide the text and leave no empty items, so "  a  b "
// gives "a" and "b". With one, each occurrence cuts until maxsplit is reached, so "a,,b" on ","
// gives "a", "" and "b".
std::vector<Value> split(const std::string& s, const Value& sep, std::int64_t maxsplit) {
  std::vector<Value> out;
  if (!given(sep) || sep.is_none()) {
    std::size_t i = 0;
    while (true) {
      while (i < s.size() && is_ws(static_cast<unsigned char>(s[i]))) ++i;
      if (i >= s.size()) break;
      // maxsplit counts cuts, not items: "a b c" with 1 gives "a" and then "b c" as the last item.
      // A negative value sets no limit.
      if (maxsplit >= 0 && static_cast<std::int64_t>(out.size()) == maxsplit) {
        std::size_t e = s.size();
        while (e > i && is_ws(static_cast<unsigned char>(s[e - 1]))) --e;
        out.emplace_back(s.substr(i, e - i));
        break;
      }
      std::size_t j = i;
      while (j < s.size() && !is_ws(static_cast<unsigned char>(s[j]))) ++j;
      out.emplace_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  }
  const std::string& d = need_str(sep, "split");
  // An empty separator would match at start without moving it on, and the loop below would not
  // end.
  if (d.empty()) type_error("empty separator");
  std::size_t start = 0;
  while (true) {
    if (maxsplit >= 0 && static_cast<std::int64_t>(out.size()) == maxsplit) break;
    std::size_t p = s.find(d, start);
    if (p == std::string::npos) break;
    out.emplace_back(s.substr(start, p - start));
    start = p + d.size();
  }
  // The text after the last cut is added even when empty: "a," on "," ends with "", and an empty
  // input gives one empty item.
  out.emplace_back(s.substr(start));
  return out;
}

std::string replace(Runtime& rt, const std::string& s, const std::string& from, const std::string& to,
                    std::int64_t count) {
  std::string out;
  // An empty pattern matches before each character and once at the end: "ab" with "-" becomes
  // "-a-b-", or "-a-b" when count is 2. The find loop further down could not handle it, because
  // start would stay in place.
  if (from.empty()) {
    auto cs = utf8_chars(s);
    std::int64_t n = 0;
    for (std::size_t i = 0; i <= cs.size(); ++i) {
      if (count < 0 || n < count) {
        out += to;
        ++n;
      }
      if (i < cs.size()) out += cs[i];
      rt.check_size(out.size());
    }
    return out;
  }
  std::size_t start = 0;
  std::int64_t n = 0;
  while (count < 0 || n < count) {
    std::size_t p = s.find(from, start);
    if (p == std::string::npos) break;
    out.append(s, start, p - start);
    out += to;
    // Checked as the output grows, so that a long replacement meets the size limit during the work
    // and not after the whole text has been built.
    rt.check_size(out.size());
    // The search goes on in the source text behind the match, so inserted text is not searched
    // again: replacing "a" by "aa" in "aa" gives "aaaa" and stops.
    start = p + from.size();
    ++n;
  }
  out.append(s, start, std::string::npos);
  rt.check_size(out.size());
  return out;
}

// A final line break adds no empty last line: "a\n" gives "a", while "a\n\n" gives "a" and "".
// With keepends the break characters stay at the end of their line.
std::vector<std::string> splitlines(const std::string& s, bool keepends) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
      std::size_t e = i + 1;
      // "\r\n" is one break of two bytes, so e skips both. Without this the pair would produce an
      // extra empty line.
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') e = i + 2;
      out.push_back(s.substr(start, (keepends ? e : i) - start));
      start = e;
      // The loop's own ++i then lands on e, the first byte of the next line.
      i = e - 1;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// A letter is raised when the character before it is not an ASCII letter, and lowered otherwise,
// so "it's" becomes "It'S". The title filter further down uses a fixed set of word separators and
// gives "It's".
std::string py_title(const std::string& s) {
  std::string out = s;
  bool prev_cased = false;
  for (char& c : out) {
    if (is_alpha(c)) {
      c = prev_cased ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                     : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      prev_cased = true;
    } else {
      prev_cased = false;
    }
  }
  return out;
}

// Lowers the whole text before raising the first byte: "hELLO" gives "Hello". Text that starts
// with a digit or a non-ASCII character gets no capital.
std::string capitalize(const std::string& s) {
  std::string out = lower(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string pad(Runtime& rt, const std::string& s, std::int64_t width, char how, const std::string& fill) {
  // Width is measured in characters, so accented text lines up. Text that is already wide enough
  // comes back unchanged and is not cut.
  auto len = static_cast<std::int64_t>(utf8_length(s));
  if (width <= len) return s;
  // Shows the limit a huge width before the multiplication below could overflow. The second check
  // then allows for a fill that takes several bytes.
  rt.check_size(static_cast<std::size_t>(std::min<std::int64_t>(width, INT32_MAX)));
  rt.check_size(static_cast<std::size_t>(width) * std::max<std::size_t>(fill.size(), 1));
  std::int64_t marg = width - len;
  // 'l' puts the padding on the right, 'r' on the left, and centring splits it. An odd spare fill
  // goes left when width is odd: "ab" in 5 has marg 3 and left 1 + 1 = 2, while "abc" in 6 has
  // marg 3 and left 1.
  std::int64_t left = how == 'l' ? 0 : how == 'r' ? marg : marg / 2 + (marg & width & 1);
  std::string out;
  for (std::int64_t i = 0; i < left; ++i) out += fill;
  out += s;
  for (std::int64_t i = 0; i < marg - left; ++i) out += fill;
  return out;
}

// JSON text in the dynamic language's json.dumps form.
struct JsonStyle {
  // Unset keeps the output on one line. An empty string still breaks lines but indents them by
  // nothing.
  std::optional<std::string> indent;
  bool sort_keys = false;
  bool ensure_ascii = true;
  std::string item_sep = ", ";
  std::string key_sep = ": ";
};

void json_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || (ensure_ascii && c == 0x7f)) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c >= 0x80 && ensure_ascii) {
      std::uint32_t cp = 0;
      std::size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
      for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // Skips the continuation bytes; the loop's ++i takes the last step.
      i += n - 1;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
      } else {
        out += fmt::format("\\u{:04x}", cp);
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Recurses through lists and dicts with level as the nesting depth. Checking the size on entry to
// each value makes large data meet the limit partway through the output.
void json_dump(Runtime& rt, std::string& out, const Value& v, const JsonStyle& st, int level) {
  rt.check_size(out.size());
  // Reads *st.indent, so it may be called only when an indent is set, as the tests before its uses
  // ensure.
  auto newline = [&](int lvl) {
    out += '\n';
    for (int i = 0; i < lvl; ++i) out += *st.indent;
  };
  switch (v.kind()) {
    case Value::Kind::None: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case Value::Kind::Float: {
      double d = v.as_float();
      // NaN and the infinities are written as bare words, as Python's json.dumps does by default,
      // although standard JSON has no such literals.
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
      else out += float_repr(d);
      return;
    }
    case Value::Kind::String: json_string(out, v.as_string(), st.ensure_ascii); return;
    case Value::Kind::List: {
      const auto& items = v.as_list()->items;
      // Leaves before the line breaks are written, so an empty list is "[]" even with an indent.
      // Empty dicts are handled alike.
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += st.item_sep;
        if (st.indent) newline(level + 1);
        json_dump(rt, out, items[i], st, level + 1);
      }
      if (st.indent) newline(level);
      out += ']';
      return;
    }
    case Value::Kind::Dict: {
      // Keys become text first, because JSON allows only string keys. Values are held by pointer,
      // so sorting moves small pairs and copies no nested data.
      std::vector<std::pair<std::string, const Value*>> items;
      for (const auto& [k, val] : v.as_dict()->items) {
        std::string key;
        if (k.is_string()) key = k.as_string();
        else if (k.is_bool()) key = k.as_bool() ? "true" : "false";
        else if (k.is_none()) key = "null";
        else if (k.is_int() || k.is_float()) key = to_str(k);
        else type_error(fmt::format("keys must be str, int, float, bool or None, not {}", type_name(k)));
        items.emplace_back(std::move(key), &val);
      }
      if (st.sort_keys)
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      if (items.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += st.item_sep;
        if (st.indent) newline(level + 1);
        json_string(out, items[i].first, st.ensure_ascii);
        out += st.key_sep;
        json_dump(rt, out, *items[i].second, st, level + 1);
      }
      if (st.indent) newline(level);
      out += '}';
      return;
    }
    default: type_error(fmt::format("Object of type {} is not JSON serializable", type_name(v)));
  }
}

// None or no argument selects one-line output. A string is used as the indent itself, and a number
// becomes that many spaces, with negative numbers treated as 0.
std::optional<std::string> json_indent(const Value& indent) {
  if (!given(indent) || indent.is_none()) return std::nullopt;
  if (indent.is_string()) return indent.as_string();
  std::int64_t n = need_int(indent, "indent");
  // Bounds the indent, which is repeated for each nesting level of each line.
  if (n > 64) n = 64;
  return std::string(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), ' ');
}

// Builds both JSON filters. The html_safe one sorts keys and escapes characters that matter in
// HTML; the other reads ensure_ascii and sort_keys from its keywords.
Callback tojson_filter(bool html_safe) {
  return [html_safe](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    JsonStyle st;
    Value indent = arg(a, 1, "indent");
    st.indent = json_indent(indent);
    if (html_safe) {
      st.sort_keys = true;
    } else {
      // No ordinary call has a hundred positional arguments, so index 99 makes arg look at the
      // keywords alone. The same device is used for other keyword-only parameters below.
      Value ea = arg(a, 99, "ensure_ascii", false);
      st.ensure_ascii = truthy(ea);
      st.sort_keys = truthy(arg(a, 99, "sort_keys", false));
    }
    // A line break follows each separator in indented output, so the default ", " would leave a
    // space at the end of the line.
    if (st.indent) st.item_sep = ",";
    Value seps = arg(a, 99, "separators");
    // A list or tuple of exactly two items replaces both separators, including the indented
    // default set above. Other shapes are ignored without an error.
    if (given(seps) && seps.is_list() && seps.as_list()->items.size() == 2) {
      st.item_sep = rt.str(seps.as_list()->items[0]);
      st.key_sep = rt.str(seps.as_list()->items[1]);
    }
    std::string out;
    json_dump(rt, out, a.args.at(0), st, 0);
    if (!html_safe) return out;
    std::string safe;
    for (char c : out) {
      switch (c) {
        case '<': safe += "\\u003c"; break;
        case '>': safe += "\\u003e"; break;
        case '&': safe += "\\u0026"; break;
        case '\'': safe += "\\u0027"; break;
        default: safe += c;
      }
    }
    return safe;
  };
}

// Escapes in a single pass, so the ampersands it writes are not escaped again: "<" gives "&lt;"
// and not "&amp;lt;".
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Attribute path "a.b.0" read item by item.
Value get_path(Runtime& rt, Value v, const std::string& path) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A part made of digits is looked up as an integer, other parts as strings: "items.0.name"
    // asks for "items", then 0, then "name".
    if (digits) v = rt.getitem(v, Value(static_cast<std::int64_t>(std::strtoll(part.c_str(), nullptr, 10))));
    else v = rt.getitem(v, Value(part));
    if (dot == std::string::npos) return v;
    start = dot + 1;
  }
}

// Gives the value that the sort, min, max, unique and dictsort filters compare in place of the
// item. A string attribute is a dotted path; another kind, such as dictsort's 0 or 1, is a single
// lookup.
Value sort_key(Runtime& rt, const Value& item, const Value& attribute, bool case_sensitive) {
  Value k = item;
  if (given(attribute) && !attribute.is_none()) {
    if (attribute.is_string()) k = get_path(rt, item, attribute.as_string());
    else k = rt.getitem(item, attribute);
  }
  // Folds case when the key itself is a string. Strings inside a tuple or list key are left as
  // they are.
  if (!case_sensitive && k.is_string()) return Value(lower(k.as_string()));
  return k;
}

std::vector<Value> sorted(Runtime& rt, std::vector<Value> items, const Value& attribute, bool case_sensitive,
                          bool reverse) {
  // (key, position, item): ties keep their original order, as a stable sort does.
  std::vector<std::tuple<Value, std::size_t, Value>> keyed;
  keyed.reserve(items.size());
  // The std::move in this loop is only a cast. The item is moved when the tuple is built, after
  // sort_key has finished reading it.
  for (std::size_t i = 0; i < items.size(); ++i)
    keyed.emplace_back(sort_key(rt, items[i], attribute, case_sensitive), i, std::move(items[i]));
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    // Reverse order swaps the operands of the comparison, while the position test still runs
    // upwards. Equal keys therefore keep their input order in both directions, which reversing the
    // finished list would not give.
    int c = reverse ? rt.compare(std::get<0>(b), std::get<0>(a)) : rt.compare(std::get<0>(a), std::get<0>(b));
    return c != 0 ? c < 0 : std::get<1>(a) < std::get<1>(b);
  });
  std::vector<Value> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(std::get<2>(k)));
  return out;
}

// Hash key for uniqueness checks (numbers that compare equal share a key).
std::string hash_key(const Value& v) {
  // The prefix keeps kinds apart, so the number 1 gives "n1" and the string "1" gives "s1".
  switch (v.kind()) {
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float: {
      double d = v.to_double();
      // Whole floats are printed as integers, so 1, 1.0 and true share "n1", while 1.5 keeps its
      // float form. The 9e18 bound keeps the cast on the next line inside the 64-bit range.
      if (v.is_float() && (d != std::floor(d) || std::fabs(d) > 9e18)) return "n" + float_repr(d);
      if (v.is_float()) return "n" + std::to_string(static_cast<std::int64_t>(d));
      return "n" + std::to_string(v.is_bool() ? static_cast<std::int64_t>(v.as_bool()) : v.as_int());
    }
    case Value::Kind::String: return "s" + v.as_string();
    case Value::Kind::None: return "N";
    case Value::Kind::List:
      // A tuple's key is made of its items' keys, so a tuple that holds a list fails as well.
      // Plain lists fall through to the error together with dicts, since Python cannot hash them
      // either.
      if (v.as_list()->tuple) {
        std::string k = "t(";
        for (const auto& i : v.as_list()->items) k += hash_key(i) + "\x1f";
        return k + ")";
      }
      [[fallthrough]];
    default: type_error(fmt::format("unhashable type: '{}'", type_name(v)));
  }
}


double py_round(double x, std::int64_t nd) {
  if (!std::isfinite(x)) return x;
  if (nd >= 0) {
    // The largest double has 309 integer digits. With 300 decimals, a sign and a point that is 611
    // characters, which fits the 720-byte buffer.
    if (nd > 300) return x;
    char buf[720];
    // printf rounds from the exact binary value. 2.675 is stored slightly below its decimal form
    // and gives 2.67 at two digits, whereas scaling by 100 would land on 267.5 and round up.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(nd), x);
    return std::strtod(buf, nullptr);
  }
  // A negative nd rounds to tens, hundreds and so on: 1250.0 with -2 is 12.5 hundreds, which
  // nearbyint takes to 12 in the default half-to-even mode, giving 1200.
  double p = std::pow(10.0, static_cast<double>(-nd));
  double y = x / p;
  double r = std::nearbyint(y);
  return r * p;
}

// Whether digits were given decides the result type of a float: 2.5 without digits becomes the
// integer 2, but with 0 digits it becomes the float 2.0. Integers and booleans come back as
// integers.
Value round_value(const Value& v, const Value& nd_v) {
  if (!v.is_number()) type_error(fmt::format("type {} doesn't define __round__ method", type_name(v)));
  bool has_nd = given(nd_v) && !nd_v.is_none();
  if (!v.is_float()) {
    std::int64_t i = v.is_bool() ? v.as_bool() : v.as_int();
    // An integer has no decimals to round, so only a negative digit count changes it: 1234 with -2
    // gives 1200.
    if (!has_nd || need_int(nd_v, "round") >= 0) return i;
    double p = std::pow(10.0, static_cast<double>(-need_int(nd_v, "round")));
    return float_to_int(std::nearbyint(static_cast<double>(i) / p) * p);
  }
  if (!has_nd) {
    return float_to_int(std::nearbyint(v.as_float()));
  }
  return py_round(v.as_float(), need_int(nd_v, "round"));
}

std::optional<std::int64_t> parse_int(std::string s, int base) {
  s = strip(s, Value(Undefined{}), true, true);
  std::string t;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Drops an underscore that stands between two letters or digits, so "1_000" reads as 1000. In
    // "_1" or "1__0" an underscore stays in the text and makes the parse fail.
    if (s[i] == '_' && i > 0 && i + 1 < s.size() && std::isalnum(static_cast<unsigned char>(s[i - 1])) &&
        std::isalnum(static_cast<unsigned char>(s[i + 1])))
      continue;
    t += s[i];
  }
  if (t.empty()) return std::nullopt;
  std::size_t p = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    p = 1;
  }
  // from_chars does not know the "0x" prefix, so it is skipped here. At least one character must
  // follow the "0", which keeps the index in range.
  if (base == 16 && t.size() > p + 1 && t[p] == '0' && (t[p + 1] == 'x' || t[p + 1] == 'X')) p += 2;
  std::int64_t v = 0;
  auto r = std::from_chars(t.data() + p, t.data() + t.size(), v, base);
  // The whole text has to be consumed: "42abc" stops at "a" and gives none. A sign or prefix with
  // no digits behind it, or a value beyond 64 bits, fails too.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || p == t.size()) return std::nullopt;
  return neg ? -v : v;
}

std::optional<double> parse_float(const std::string& s0) {
  std::string s = strip(s0, Value(Undefined{}), true, true);
  if (s.empty()) return std::nullopt;
  std::string l = lower(s);
  std::string body = (l[0] == '+' || l[0] == '-') ? l.substr(1) : l;
  double sign = l[0] == '-' ? -1.0 : 1.0;
  // These words are matched before the character check, which would reject their letters. The sign
  // is kept for infinity, and case does not matter because l is lowered.
  if (body == "inf" || body == "infinity") return sign * INFINITY;
  if (body == "nan") return NAN;
  // strtod also accepts hexadecimal floats and forms such as "nan(1)", so the text is limited to
  // decimal characters first.
  for (char c : body)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-' || c == '_'))
      return std::nullopt;
  std::string t;
  // Underscores are removed because strtod would stop at them: "1_000.5" reads as 1000.5.
  for (char c : s)
    if (c != '_') t += c;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // Requires the whole text to be a number: in "1e" strtod uses just the "1", so the result is
  // none.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

// Numbers are converted directly, with floats cut towards zero. Values that are neither numbers
// nor strings give the default, which is 0 unless the template sets another.
Value int_filter(CallArgs& a) {
  Value v = a.args.at(0);
  Value def = arg(a, 1, "default", std::int64_t{0});
  std::int64_t base = given(arg(a, 2, "base")) ? need_int(arg(a, 2, "base"), "int") : 10;
  if (v.is_int()) return v;
  if (v.is_bool()) return std::int64_t{v.as_bool()};
  if (v.is_float()) {
    if (!std::isfinite(v.as_float())) return def;
    return float_to_int(v.as_float());
  }
  if (v.is_string()) {
    // The integer form is tried first, since going through a double would lose digits beyond 2^53.
    if (auto i = parse_int(v.as_string(), static_cast<int>(base))) return *i;
    // Text such as "42.9" lands here and gives 42. A finite number too large for 64 bits, such as
    // "1e30", raises LimitError from float_to_int and does not give the default.
    if (auto f = parse_float(v.as_string()); f && std::isfinite(*f)) return float_to_int(*f);
  }
  return def;
}

// Text that does not parse gives the default, as do values that are neither numbers nor strings.
// "inf" and "nan" do parse, so they come back as floats.
Value float_filter(CallArgs& a) {
  Value v = a.args.at(0);
  Value def = arg(a, 1, "default", 0.0);
  if (v.is_number()) return v.to_double();
  if (v.is_string())
    if (auto f = parse_float(v.as_string())) return *f;
  return def;
}

// Serves select, reject, selectattr and rejectattr. attr_mode takes the first argument as a path,
// which moves the test name one place on, and keep tells whether items that pass stay or go. The
// result holds whole items, not the attribute values that were tested.
std::vector<Value> select_impl(CallArgs& a, bool attr_mode, bool keep) {
  Runtime& rt = rt_of(a);
  std::vector<Value> items = rt.iterate(a.args.at(0));
  std::size_t pos = 1;
  std::string attr;
  if (attr_mode) {
    if (a.args.size() < 2) type_error("Missing parameter for attribute name");
    attr = rt.str(a.args[1]);
    pos = 2;
  }
  std::optional<std::string> test;
  if (a.args.size() > pos) test = rt.str(a.args[pos]);
  std::vector<Value> out;
  for (auto& item : items) {
    Value v = attr_mode ? get_path(rt, item, attr) : item;
    bool r;
    if (test) {
      // Rebuilds the call for the test: with selectattr("age", "gt", 18) the test gets the item's
      // age first and 18 second. Without a test name the value's own truth decides.
      CallArgs t;
      t.args.push_back(v);
      for (std::size_t i = pos + 1; i < a.args.size(); ++i) t.args.push_back(a.args[i]);
      t.kwargs = a.kwargs;
      r = rt.test(*test, t);
    } else {
      r = rt.truth(v);
    }
    if (r == keep) out.push_back(std::move(item));
  }
  return out;
}

// Used by the min and max filters. Strict comparison keeps the first of equal items, and the item
// itself is returned rather than its folded key: max of "b" and "B" gives "b".
Value minmax(CallArgs& a, bool want_max) {
  Runtime& rt = rt_of(a);
  std::vector<Value> items = rt.iterate(a.args.at(0));
  bool cs = truthy(arg(a, 1, "case_sensitive", false));
  Value attribute = arg(a, 2, "attribute");
  // An empty input gives an Undefined with a hint here, while the global functions in
  // builtin_minmax raise an error unless a default is passed.
  if (items.empty()) return Value(Undefined{want_max ? "No aggregated item, sequence was empty." : "No aggregated item, sequence was empty."});
  std::size_t best = 0;
  // The best key is kept beside the index, so the attribute lookup runs once for each item.
  Value bk = sort_key(rt, items[0], attribute, cs);
  for (std::size_t i = 1; i < items.size(); ++i) {
    Value k = sort_key(rt, items[i], attribute, cs);
    int c = rt.compare(k, bk);
    if (want_max ? c > 0 : c < 0) {
      best = i;
      bk = k;
    }
  }
  return items[best];
}

// A single argument is iterated and several are compared with one another, so max([1, 5]) and
// max(1, 5) both give 5.
Value builtin_minmax(CallArgs& a, bool want_max) {
  Runtime& rt = rt_of(a);
  std::vector<Value> items;
  if (a.args.size() == 1) items = rt.iterate(a.args[0]);
  else items = a.args;
  if (items.empty()) {
    Value def = arg(a, 99, "default");
    if (given(def)) return def;
    type_error(fmt::format("{}() arg is an empty sequence", want_max ? "max" : "min"));
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < items.size(); ++i) {
    int c = rt.compare(items[i], items[best]);
    if (want_max ? c > 0 : c < 0) best = i;
  }
  return items[best];
}

// Adds from left to right with the runtime's own "+", so its rules decide which types may be
// mixed. An empty list returns start unchanged.
Value sum_values(Runtime& rt, const std::vector<Value>& items, Value start) {
  Value total = std::move(start);
  for (const auto& i : items) total = rt.binop("+", total, i);
  return total;
}

Value range_impl(CallArgs& a) {
  Runtime& rt = rt_of(a);
  if (a.args.empty() || a.args.size() > 3) type_error("range expected 1 to 3 arguments");
  std::int64_t start = 0, stop, step = 1;
  if (a.args.size() == 1) {
    stop = need_int(a.args[0], "range");
  } else {
    start = need_int(a.args[0], "range");
    stop = need_int(a.args[1], "range");
    if (a.args.size() == 3) step = need_int(a.args[2], "range");
  }
  if (step == 0) type_error("range() arg 3 must not be zero");
  // Computed in 128 bits, because stop - start and the negated step can both exceed the 64-bit
  // range.
  __int128 span = step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
  __int128 mag = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
  // Division rounded up: range(0, 10, 3) has span 10 and (10 + 2) / 3 = 4 items, namely 0, 3, 6
  // and 9. A span of zero or below means that the step leads away from stop, so the list is empty.
  __int128 count = span <= 0 ? 0 : (span + mag - 1) / mag;
  // Compared with the limit before reserve, so an oversized range fails without allocating its
  // items.
  if (count > rt.limits.max_range)
    throw LimitError(fmt::format("range of more than {} items", rt.limits.max_range));
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(count));
  for (__int128 k = 0; k < count; ++k) out.emplace_back(static_cast<std::int64_t>(start + k * step));
  return rt.make_list(std::move(out));
}

Value dict_from(Runtime& rt, CallArgs& a) {
  auto d = std::make_shared<Dict>();
  // Positional sources are applied in order and the keywords after them. A source is either a dict
  // or something iterable whose elements yield two items each.
  for (const auto& p : a.args) {
    if (p.is_dict()) {
      for (const auto& [k, v] : p.as_dict()->items) d->set(k, v);
    } else {
      for (const auto& pair : rt.iterate(p)) {
        auto kv = rt.iterate(pair);
        if (kv.size() != 2) type_error("dictionary update sequence element has wrong length");
        d->set(kv[0], kv[1]);
      }
    }
  }
  for (const auto& [k, v] : a.kwargs) d->set(Value(k), v);
  rt.check_items(d->items.size());
  Value out(d);
  rt.check_nesting(out);
  return out;
}

Value abs_value(CallArgs& a) {
  const Value& v = a.args.at(0);
  if (v.is_float()) return std::fabs(v.as_float());
  if (v.is_int() || v.is_bool()) {
    std::int64_t i = v.is_bool() ? v.as_bool() : v.as_int();
    // INT64_MIN has no positive counterpart in 64 bits, and negating it would overflow.
    if (i == INT64_MIN) throw LimitError("integer overflow");
    return i < 0 ? -i : i;
  }
  type_error(fmt::format("bad operand type for abs(): '{}'", type_name(v)));
}

}  // namespace

// printf-style formatting --------------------------------------------------------------------

Value percent_format(Runtime& rt, const std::string& fmtstr, const Value& args) {
  // A tuple supplies its items one by one, a dict answers "%(key)s" lookups, and anything else is
  // one single value. A plain list belongs to the last group, so "%s" prints it whole.
  std::vector<Value> pos;
  const Dict* mapping = nullptr;
  if (args.is_list() && args.as_list()->tuple) pos = args.as_list()->items;
  else if (args.is_dict()) mapping = args.as_dict().get();
  else pos.push_back(args);
  std::size_t next = 0;
  std::string out;
  for (std::size_t i = 0; i < fmtstr.size(); ++i) {
    char c = fmtstr[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmtstr.size()) type_error("incomplete format");
    Value v;
    bool have_v = false;
    // Reads the key up to the next ")" and leaves i on the character behind it, where flags or the
    // conversion follow.
    if (fmtstr[i] == '(') {
      std::size_t e = fmtstr.find(')', i);
      if (e == std::string::npos || !mapping) type_error("format requires a mapping");
      const Value* found = mapping->find(Value(fmtstr.substr(i + 1, e - i - 1)));
      if (!found) type_error("KeyError: " + fmtstr.substr(i + 1, e - i - 1));
      v = *found;
      have_v = true;
      i = e + 1;
    }
    // Flags, width, precision and conversion are read in printf's order. Each loop stops at the
    // first character it does not take, and the bounds test after them catches a format that ends
    // too early.
    std::string flags;
    while (i < fmtstr.size() && std::string_view("-+ 0#").find(fmtstr[i]) != std::string_view::npos) flags += fmtstr[i++];
    // The cap keeps a long row of digits from overflowing the int and limits the padding added
    // below.
    int width = 0;
    while (i < fmtstr.size() && std::isdigit(static_cast<unsigned char>(fmtstr[i]))) width = std::min(width * 10 + (fmtstr[i++] - '0'), 10000);
    int prec = -1;
    if (i < fmtstr.size() && fmtstr[i] == '.') {
      ++i;
      // A lone "." means precision 0, as in printf. The cap of 300 keeps the widest "%f" result,
      // 611 characters for the largest doubles, inside the 720-byte buffer.
      prec = 0;
      while (i < fmtstr.size() && std::isdigit(static_cast<unsigned char>(fmtstr[i]))) prec = std::min(prec * 10 + (fmtstr[i++] - '0'), 300);
    }
    if (i >= fmtstr.size()) type_error("incomplete format");
    char conv = fmtstr[i];
    // "%%" writes a percent sign and uses up no argument, so it is handled before a value is
    // fetched.
    if (conv == '%') {
      out += '%';
      continue;
    }
    if (!have_v) {
      // A dict met without a "(key)" is formatted as a whole, so "%s" prints the entire dict.
      if (mapping) {
        v = args;
      } else {
        if (next >= pos.size()) type_error("not enough arguments for format string");
        v = pos[next++];
      }
    }
    std::string field;
    char conv_fmt[32];
    switch (conv) {
      case 's': field = rt.str(v); if (prec >= 0) field = field.substr(0, static_cast<std::size_t>(prec)); break;
      case 'r': case 'a': field = to_repr(v); break;
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': {
        if (!v.is_number()) type_error(fmt::format("%{} format: a number is required, not {}", conv, type_name(v)));
        // Floats are cut towards zero, so "%d" of 3.9 gives 3. NaN, infinities and values beyond
        // 64 bits raise an error in float_to_int.
        std::int64_t n = v.is_float() ? float_to_int(v.as_float()) : v.is_bool() ? v.as_bool() : v.as_int();
        if (conv == 'c') {
          field = std::string(1, static_cast<char>(n));
          break;
        }
        // Builds a C format such as "%+lld". Width is left out, since padding happens after the
        // switch, where it can count characters.
        std::snprintf(conv_fmt, sizeof conv_fmt, "%%%s%s%s", flags.find('+') != std::string::npos ? "+" : "",
                      flags.find(' ') != std::string::npos ? " " : "",
                      conv == 'x' ? "llx" : conv == 'X' ? "llX" : conv == 'o' ? "llo" : "lld");
        char buf[64];
        if (conv == 'x' || conv == 'X' || conv == 'o') {
          // Negative values print as a minus and the magnitude, as in Python, so -255 with "%x"
          // gives "-ff" and not two's complement digits. The unsigned subtraction also copes with
          // INT64_MIN.
          std::snprintf(buf, sizeof buf, conv_fmt, n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n));
          field = (n < 0 ? "-" : "") + std::string(buf);
        } else {
          std::snprintf(buf, sizeof buf, conv_fmt, static_cast<long long>(n));
          field = buf;
        }
        break;
      }
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': {
        if (!v.is_number()) type_error(fmt::format("must be real number, not {}", type_name(v)));
        // Without a precision the C default of 6 applies, so "%f" of 1.5 gives "1.500000".
        std::snprintf(conv_fmt, sizeof conv_fmt, "%%%s%s.%d%c", flags.find('+') != std::string::npos ? "+" : "",
                      flags.find(' ') != std::string::npos ? " " : "", prec < 0 ? 6 : prec, conv);
        char buf[720];
        std::snprintf(buf, sizeof buf, conv_fmt, v.to_double());
        field = buf;
        break;
      }
      default: type_error(fmt::format("unsupported format character '{}'", conv));
    }
    auto len = static_cast<int>(utf8_length(field));
    if (width > len) {
      bool left = flags.find('-') != std::string::npos;
      // Left alignment overrides zero fill. Zeros go in behind a sign or leading space: "%05d" of
      // -5 has length 2, so three zeros are inserted and the field becomes "-0005".
      bool zero = flags.find('0') != std::string::npos && conv != 's' && conv != 'r' && !left;
      std::string fill(static_cast<std::size_t>(width - len), zero ? '0' : ' ');
      if (left) field += fill;
      else if (zero && !field.empty() && (field[0] == '-' || field[0] == '+' || field[0] == ' ')) field = field.substr(0, 1) + fill + field.substr(1);
      else field = fill + field;
    }
    out += field;
    rt.check_size(out.size());
  }
  // Values left over are an error, so "abc" with the argument 5 fails. A dict is exempt, because
  // its entries are picked by name and need not all be used.
  if (!mapping && next < pos.size()) type_error("not all arguments converted during string formatting");
  return out;
}

Value html_escape_value(CallArgs& a) {
  const Value& v = a.args.at(0);
  return html_escape(v.is_string() ? v.as_string() : a.rt->str(v));
}

// Methods ------------------------------------------------------------------------------------

Value builtin_method(Runtime& rt, const Value& obj, const std::string& name) {
  // Copies obj into the function it returns, so the method keeps its receiver and can be called
  // after the lookup has ended. A name that a type does not offer gives an undefined value
  // instead.
  auto bind = [&](auto fn) {
    Value self = obj;
    return Value::function(name, [self, fn](CallArgs& a) -> Value { return fn(self, a); });
  };
  (void)rt;
  if (obj.is_string()) {
    if (name == "upper") return bind([](const Value& s, CallArgs&) -> Value { return upper(s.as_string()); });
    if (name == "lower") return bind([](const Value& s, CallArgs&) -> Value { return lower(s.as_string()); });
    if (name == "title") return bind([](const Value& s, CallArgs&) -> Value { return py_title(s.as_string()); });
    if (name == "capitalize") return bind([](const Value& s, CallArgs&) -> Value { return capitalize(s.as_string()); });
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
      // Each flag is switched off by the method that trims the opposite end, so plain strip leaves
      // both on.
      bool l = name != "rstrip", r = name != "lstrip";
      return bind([l, r](const Value& s, CallArgs& a) -> Value { return strip(s.as_string(), arg(a, 0, "chars"), l, r); });
    }
    if (name == "split")
      return bind([](const Value& s, CallArgs& a) -> Value {
        // The default of -1 is negative, which split treats as no limit.
        Value m = arg(a, 1, "maxsplit", std::int64_t{-1});
        return a.rt->make_list(split(s.as_string(), arg(a, 0, "sep"), need_int(m, "split")));
      });
    if (name == "splitlines")
      return bind([](const Value& s, CallArgs& a) -> Value {
        std::vector<Value> out;
        for (auto& l : splitlines(s.as_string(), truthy(arg(a, 0, "keepends", false)))) out.emplace_back(std::move(l));
        return a.rt->make_list(std::move(out));
      });
    if (name == "startswith" || name == "endswith") {
      bool starts = name == "startswith";
      return bind([starts](const Value& s, CallArgs& a) -> Value {
        Value p = arg(a, 0, "prefix");
        // A tuple of candidates matches when one of them does, and an empty tuple gives false.
        std::vector<Value> cands = p.is_list() && p.as_list()->tuple ? p.as_list()->items : std::vector<Value>{p};
        const std::string& str = s.as_string();
        for (const auto& c : cands) {
          const std::string& x = need_str(c, starts ? "startswith" : "endswith");
          // The length test comes first because str.size() - x.size() is unsigned and would wrap
          // around for a candidate longer than the text.
          if (x.size() <= str.size() &&
              (starts ? str.compare(0, x.size(), x) == 0 : str.compare(str.size() - x.size(), x.size(), x) == 0))
            return true;
        }
        return false;
      });
    }
    if (name == "replace")
      return bind([](const Value& s, CallArgs& a) -> Value {
        Value count = arg(a, 2, "count", std::int64_t{-1});
        // The temporaries returned by arg live until the end of this full expression, so the
        // references from need_str hold for the whole replace call.
        return replace(*a.rt, s.as_string(), need_str(arg(a, 0, "old"), "replace"), need_str(arg(a, 1, "new"), "replace"),
                       need_int(count, "replace"));
      });
    if (name == "find" || name == "rfind" || name == "index" || name == "rindex" || name == "count") {
      std::string n = name;
      return bind([n](const Value& s, CallArgs& a) -> Value {
        const std::string& str = s.as_string();
        // Copied into a string of its own, since the temporary from arg is gone after this
        // statement.
        const std::string sub = need_str(arg(a, 0, "sub"), n.c_str());
        if (n == "count") {
          // An empty pattern fits before each character and at the end, so "abc" gives 4. The
          // counting loop below would not advance on it.
          if (sub.empty()) return static_cast<std::int64_t>(utf8_length(str) + 1);
          std::int64_t c = 0;
          // Continues behind each match, so overlapping ones are not counted: "aa" occurs once in
          // "aaa".
          for (std::size_t p = str.find(sub); p != std::string::npos; p = str.find(sub, p + sub.size())) ++c;
          return c;
        }
        std::size_t p = (n == "find" || n == "index") ? str.find(sub) : str.rfind(sub);
        if (p == std::string::npos) {
          if (n == "index" || n == "rindex") type_error("substring not found");
          return std::int64_t{-1};
        }
        // find works in bytes but templates count characters, so the length of the text before the
        // match is returned: "a" in "éa" is at byte 2 and gives 1.
        return static_cast<std::int64_t>(utf8_length(std::string_view(str).substr(0, p)));
      });
    }
    if (name == "join")
      return bind([](const Value& s, CallArgs& a) -> Value {
        std::string out;
        bool first = true;
        for (const auto& i : a.rt->iterate(arg(a, 0, "iterable"))) {
          if (!first) out += s.as_string();
          first = false;
          // Items must be strings already, as in Python. The join filter differs, as it turns each
          // item into text first.
          out += need_str(i, "join");
          a.rt->check_size(out.size());
        }
        return out;
      });
    if (name == "isdigit" || name == "isalpha" || name == "isalnum" || name == "isspace" || name == "isupper" ||
        name == "islower" || name == "isnumeric" || name == "isdecimal") {
      std::string n = name;
      return bind([n](const Value& s, CallArgs&) -> Value {
        const std::string& str = s.as_string();
        // The loop would accept an empty string, so it is refused here, as Python does.
        if (str.empty()) return false;
        // isupper and islower need at least one letter of their case: "A1" counts as upper, while
        // "11" is neither. Digits and punctuation do not spoil the result.
        bool cased = false;
        for (char ch : str) {
          auto c = static_cast<unsigned char>(ch);
          if (n == "isdigit" || n == "isnumeric" || n == "isdecimal") { if (!std::isdigit(c)) return false; }
          else if (n == "isalpha") { if (!std::isalpha(c)) return false; }
          else if (n == "isalnum") { if (!std::isalnum(c)) return false; }
          else if (n == "isspace") { if (!is_ws(c)) return false; }
          else if (n == "isupper") { if (std::islower(c)) return false; cased = cased || std::isupper(c); }
          else if (n == "islower") { if (std::isupper(c)) return false; cased = cased || std::islower(c); }
        }
        return (n == "isupper" || n == "islower") ? cased : true;
      });
    }
    if (name == "center" || name == "ljust" || name == "rjust") {
      char how = name == "center" ? 'c' : name == "ljust" ? 'l' : 'r';
      return bind([how](const Value& s, CallArgs& a) -> Value {
        Value fill = arg(a, 1, "fillchar", " ");
        return pad(*a.rt, s.as_string(), need_int(arg(a, 0, "width"), "width"), how, need_str(fill, "fillchar"));
      });
    }
    if (name == "zfill")
      return bind([](const Value& s, CallArgs& a) -> Value {
        const std::string& str = s.as_string();
        std::int64_t w = need_int(arg(a, 0, "width"), "zfill");
        auto len = static_cast<std::int64_t>(utf8_length(str));
        if (w <= len) return str;
        a.rt->check_size(static_cast<std::size_t>(w));
        std::string fill(static_cast<std::size_t>(w - len), '0');
        // Zeros go behind the sign: "-5" in width 4 gets two zeros and becomes "-005".
        if (!str.empty() && (str[0] == '-' || str[0] == '+')) return str.substr(0, 1) + fill + str.substr(1);
        return fill + str;
      });
    if (name == "removeprefix" || name == "removesuffix") {
      bool prefix = name == "removeprefix";
      return bind([prefix](const Value& s, CallArgs& a) -> Value {
        const std::string& str = s.as_string();
        const std::string x = need_str(arg(a, 0, "affix"), "remove");
        // compare shortens its range to the text, so a prefix longer than the text simply does not
        // match. The suffix test needs its explicit size check, because its start position is a
        // subtraction.
        if (prefix && str.compare(0, x.size(), x) == 0) return str.substr(x.size());
        if (!prefix && x.size() <= str.size() && str.compare(str.size() - x.size(), x.size(), x) == 0)
          return str.substr(0, str.size() - x.size());
        return str;
      });
    }
    return Value::undefined();
  }
  if (obj.is_dict()) {
    if (name == "items" || name == "keys" || name == "values") {
      std::string n = name;
      return bind([n](const Value& d, CallArgs& a) -> Value {
        // The entries are gathered into a new list at the time of the call, with items pairing
        // each key and value in a tuple.
        std::vector<Value> out;
        for (const auto& [k, v] : d.as_dict()->items) {
          if (n == "items") out.push_back(Value::list({k, v}, true));
          else out.push_back(n == "keys" ? k : v);
        }
        return a.rt->make_list(std::move(out));
      });
    }
    if (name == "get")
      return bind([](const Value& d, CallArgs& a) -> Value {
        const Value* v = d.as_dict()->find(arg(a, 0, "key"));
        // A missing key gives the second argument, or None when there is none.
        return v ? *v : arg(a, 1, "default", nullptr);
      });
    // Creates a separate Dict, so the sameas test tells the copy from the original although the eq
    // test can find them equal.
    if (name == "copy")
      return bind([](const Value& d, CallArgs&) -> Value { return Value(std::make_shared<Dict>(*d.as_dict())); });
    // Names that would change the dict give an Undefined with a message instead of a function, so
    // a template cannot alter the dict through them. The list branch does the same, but for tuples
    // those names are simply unknown.
    if (name == "update" || name == "pop" || name == "popitem" || name == "setdefault" || name == "clear")
      return Value(Undefined{fmt::format("access to attribute '{}' of 'dict' object is unsafe.", name), true});
    return Value::undefined();
  }
  if (obj.is_list()) {
    if (name == "index" || name == "count")  {
      bool idx = name == "index";
      return bind([idx](const Value& l, CallArgs& a) -> Value {
        Value x = arg(a, 0, "value");
        std::int64_t c = 0;
        const auto& items = l.as_list()->items;
        for (std::size_t i = 0; i < items.size(); ++i)
          if (equals(items[i], x)) {
            if (idx) return static_cast<std::int64_t>(i);
            ++c;
          }
        // Reached by index when nothing matched, whereas count returns its tally, which may be 0.
        if (idx) type_error("value is not in list");
        return c;
      });
    }
    if (!obj.as_list()->tuple && (name == "append" || name == "extend" || name == "pop" || name == "insert" ||
                                  name == "remove" || name == "reverse" || name == "sort" || name == "clear"))
      return Value(Undefined{fmt::format("access to attribute '{}' of 'list' object is unsafe.", name), true});
    return Value::undefined();
  }
  return Value::undefined();
}

// Filters ------------------------------------------------------------------------------------

FilterMap default_filters() {
  // Maps the names used in templates to callbacks. The piped value is args[0], so the first
  // parameter written in the parentheses is found at index 1.
  FilterMap f;
  f["abs"] = abs_value;
  f["attr"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    std::string name = rt.str(arg(a, 1, "name"));
    const Value& obj = a.args.at(0);
    if (obj.is_undefined()) rt.fail_undefined(obj);
    // Names with a leading double underscore are refused before the kind of object is looked at,
    // so this holds for namespaces too.
    if (name.rfind("__", 0) == 0) return Value(Undefined{fmt::format("access to attribute '{}' is unsafe.", name), true});
    if (obj.is_namespace()) {
      if (const Value* v = obj.as_namespace()->find(name)) return *v;
      return Value::undefined();
    }
    // Offers methods but not dict entries: a dict holding "a" still gives an undefined value for
    // attr("a").
    return builtin_method(rt, obj, name);
  };
  f["batch"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    std::int64_t n = need_int(arg(a, 1, "linecount"), "batch");
    if (n <= 0) type_error("batch size must be positive");
    // n also decides how many fill values the last batch may need, so it is checked before
    // anything is built.
    rt.check_items(static_cast<std::size_t>(n));
    Value fill = arg(a, 2, "fill_with", nullptr);
    std::vector<Value> out, cur;
    for (auto& i : rt.iterate(a.args.at(0))) {
      cur.push_back(std::move(i));
      if (static_cast<std::int64_t>(cur.size()) == n) {
        out.push_back(rt.make_list(std::move(cur)));
        // A moved-from vector has no guaranteed content, so clear makes it empty for the next
        // batch.
        cur.clear();
      }
    }
    // The last, short batch is filled up only when a fill value was passed: 1 to 5 in batches of 2
    // with "-" ends in [5, "-"], and without it in [5].
    if (!cur.empty()) {
      if (!fill.is_none())
        while (static_cast<std::int64_t>(cur.size()) < n) cur.push_back(fill);
      out.push_back(rt.make_list(std::move(cur)));
    }
    return rt.make_list(std::move(out));
  };
  f["capitalize"] = [](CallArgs& a) -> Value { return capitalize(rt_of(a).str(a.args.at(0))); };
  f["center"] = [](CallArgs& a) -> Value {
    return pad(rt_of(a), rt_of(a).str(a.args.at(0)), need_int(arg(a, 1, "width", std::int64_t{80}), "center"), 'c', " ");
  };
  f["default"] = [](CallArgs& a) -> Value {
    const Value& v = a.args.at(0);
    Value def = arg(a, 1, "default_value", "");
    bool boolean = truthy(arg(a, 2, "boolean", false));
    // None, 0 and "" pass through unless boolean is set, since by default only an undefined value
    // is replaced.
    if (v.is_undefined() || (boolean && !truthy(v))) return def;
    return v;
  };
  f["d"] = f["default"];
  f["dictsort"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    const Value& v = a.args.at(0);
    if (!v.is_dict()) type_error("dictsort expects a mapping");
    bool cs = truthy(arg(a, 1, "case_sensitive", false));
    std::string by = rt.str(arg(a, 2, "by", "key"));
    bool rev = truthy(arg(a, 3, "reverse", false));
    if (by != "key" && by != "value") type_error("You can only sort by either 'key' or 'value'");
    std::vector<Value> items;
    for (const auto& [k, val] : v.as_dict()->items) items.push_back(Value::list({k, val}, true));
    // The entries are pairs, so 0 or 1 as attribute selects the key or the value. sort_key passes
    // such a non-string attribute straight to getitem.
    return rt.make_list(sorted(rt, std::move(items), Value(std::int64_t{by == "key" ? 0 : 1}), cs, rev));
  };
  f["escape"] = [](CallArgs& a) -> Value { return html_escape_value(a); };
  f["e"] = f["escape"];
  f["forceescape"] = f["escape"];
  f["first"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    const Value& v = a.args.at(0);
    // Reads a list directly and so avoids building a vector of its items just to take one.
    if (v.is_list()) return v.as_list()->items.empty() ? Value(Undefined{"No first item, sequence was empty."}) : v.as_list()->items[0];
    auto items = rt.iterate(v);
    return items.empty() ? Value(Undefined{"No first item, sequence was empty."}) : items[0];
  };
  f["last"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    const Value& v = a.args.at(0);
    // Dicts are refused here, although the first filter accepts whatever iterate can walk through.
    if (v.is_dict()) type_error("'dict' object is not reversible");
    auto items = rt.iterate(v);
    return items.empty() ? Value(Undefined{"No last item, sequence was empty."}) : items.back();
  };
  f["float"] = float_filter;
  f["format"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    std::string s = rt.str(a.args.at(0));
    if (!a.kwargs.empty() && a.args.size() > 1) type_error("can't handle positional and keyword arguments at the same time");
    if (!a.kwargs.empty()) {
      auto d = std::make_shared<Dict>();
      for (const auto& [k, v] : a.kwargs) d->set(Value(k), v);
      return percent_format(rt, s, Value(d));
    }
    std::vector<Value> rest(a.args.begin() + 1, a.args.end());
    // The true flag marks the list as a tuple, which makes percent_format hand out the arguments
    // one by one and not as a single value.
    return percent_format(rt, s, Value::list(std::move(rest), true));
  };
  f["indent"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    std::string s = rt.str(a.args.at(0));
    Value w = arg(a, 1, "width", std::int64_t{4});
    bool first = truthy(arg(a, 2, "first", false));
    bool blank = truthy(arg(a, 3, "blank", false));
    // A string is used as the indent itself. A number is held between 0 and 65536 spaces, so a
    // negative width adds nothing.
    std::string ind = w.is_string() ? w.as_string() : std::string(static_cast<std::size_t>(std::clamp<std::int64_t>(need_int(w, "indent"), 0, 1 << 16)), ' ');
    // splitlines drops a final break, so one more is added to protect the text's own: "a\n"
    // becomes the lines "a" and "", which join back to "a\n".
    s += "\n";
    auto lines = splitlines(s, false);
    std::string rv;
    if (blank) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) rv += "\n" + ind;
        rv += lines[i];
        rt.check_size(rv.size());
      }
    } else {
      rv = lines.empty() ? std::string() : lines[0];
      for (std::size_t i = 1; i < lines.size(); ++i) {
        rv += "\n";
        // Empty lines stay empty here so that no trailing spaces appear; the blank option above
        // indents them as well.
        if (!lines[i].empty()) rv += ind;
        rv += lines[i];
        rt.check_size(rv.size());
      }
    }
    // The first line is left out of both loops because it often continues a line of the template,
    // so its indent has to be asked for.
    if (first) rv = ind + rv;
    return rv;
  };
  f["int"] = int_filter;
  f["items"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    const Value& v = a.args.at(0);
    if (v.is_undefined()) {
      // An undefined value has to get through the runtime's check first and then counts as an
      // empty mapping.
      rt.check_usable(v);
      return rt.make_list({});
    }
    if (!v.is_dict()) type_error(fmt::format("Can only get item pairs from a mapping, not '{}'", type_name(v)));
    std::vector<Value> out;
    for (const auto& [k, val] : v.as_dict()->items) out.push_back(Value::list({k, val}, true));
    return rt.make_list(std::move(out));
  };
  f["join"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    std::string sep = rt.str(arg(a, 1, "d", ""));
    Value attribute = arg(a, 2, "attribute");
    std::string out;
    bool first = true;
    for (auto& i : rt.iterate(a.args.at(0))) {
      if (!first) out += sep;
      first = false;
      // The attribute is looked up first and the result turned into text, so numbers can be
      // joined: 1 and 2 with "-" give "1-2".
      out += rt.str(given(attribute) && !attribute.is_none() ? get_path(rt, i, rt.str(attribute)) : i);
      rt.check_size(out.size());
    }
    return out;
  };
  f["length"] = [](CallArgs& a) -> Value { return static_cast<std::int64_t>(rt_of(a).length(a.args.at(0))); };
  f["count"] = f["length"];
  f["list"] = [](CallArgs& a) -> Value { return rt_of(a).make_list(rt_of(a).iterate(a.args.at(0))); };
  f["lower"] = [](CallArgs& a) -> Value { return lower(rt_of(a).str(a.args.at(0))); };
  f["upper"] = [](CallArgs& a) -> Value { return upper(rt_of(a).str(a.args.at(0))); };
  f["map"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    auto items = rt.iterate(a.args.at(0));
    std::vector<Value> out;
    Value attribute = arg(a, 99, "attribute");
    // With an attribute the filter collects values, and positional filter names are not looked at.
    if (given(attribute)) {
      Value def = arg(a, 99, "default");
      for (auto& i : items) {
        Value v = get_path(rt, i, rt.str(attribute));
        // The default stands in for undefined results alone; an attribute that is present and None
        // stays None.
        if (v.is_undefined() && given(def)) v = def;
        out.push_back(std::move(v));
      }
      return rt.make_list(std::move(out));
    }
    if (a.args.size() < 2) type_error("map requires a filter argument");
    std::string name = rt.str(a.args[1]);
    for (auto& i : items) {
      CallArgs fa;
      fa.args.push_back(std::move(i));
      // Arguments after the filter name are passed on, so map("replace", "a", "b") runs replace
      // with "a" and "b" on each item.
      for (std::size_t k = 2; k < a.args.size(); ++k) fa.args.push_back(a.args[k]);
      fa.kwargs = a.kwargs;
      out.push_back(rt.filter(name, fa));
    }
    return rt.make_list(std::move(out));
  };
  f["max"] = [](CallArgs& a) -> Value { return minmax(a, true); };
  f["min"] = [](CallArgs& a) -> Value { return minmax(a, false); };
  f["reject"] = [](CallArgs& a) -> Value { return rt_of(a).make_list(select_impl(a, false, false)); };
  f["rejectattr"] = [](CallArgs& a) -> Value { return rt_of(a).make_list(select_impl(a, true, false)); };
  f["select"] = [](CallArgs& a) -> Value { return rt_of(a).make_list(select_impl(a, false, true)); };
  f["selectattr"] = [](CallArgs& a) -> Value { return rt_of(a).make_list(select_impl(a, true, true)); };
  f["replace"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    Value count = arg(a, 3, "count", nullptr);
    // A count of None, which is also the default, becomes -1 and replaces without a limit.
    return replace(rt, rt.str(a.args.at(0)), rt.str(arg(a, 1, "old")), rt.str(arg(a, 2, "new")),
                   count.is_none() ? -1 : need_int(count, "replace"));
  };
  f["reverse"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    const Value& v = a.args.at(0);
    if (v.is_string()) {
      auto cs = utf8_chars(v.as_string());
      std::string out;
      // Characters are reversed as units, since reversing the bytes would break multi-byte UTF-8.
      for (auto it = cs.rbegin(); it != cs.rend(); ++it) out += *it;
      return out;
    }
    auto items = rt.iterate(v);
    std::reverse(items.begin(), items.end());
    return rt.make_list(std::move(items));
  };
  f["round"] = [](CallArgs& a) -> Value {
    const Value& v = a.args.at(0);
    // The default is a real 0 and so counts as given in round_value, which keeps floats as floats:
    // 2.7 becomes 3.0. The global round without digits returns the integer 3.
    Value prec = arg(a, 1, "precision", std::int64_t{0});
    std::string method = a.rt->str(arg(a, 2, "method", "common"));
    if (method != "common" && method != "ceil" && method != "floor")
      type_error("method must be common, ceil or floor");
    if (method == "common") return round_value(v, prec);
    if (!v.is_number()) type_error("round expects a number");
    // Scales, cuts and scales back: 42.55 at precision 1 becomes 425.5, so ceil gives 42.6 and
    // floor 42.5. The result is a float even for integer input.
    double p = std::pow(10.0, static_cast<double>(need_int(prec, "round")));
    double x = v.to_double() * p;
    return (method == "ceil" ? std::ceil(x) : std::floor(x)) / p;
  };
  f["safe"] = [](CallArgs& a) -> Value { return a.args.at(0); };
  f["slice"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    auto items = rt.iterate(a.args.at(0));
    std::int64_t slices = need_int(arg(a, 1, "slices"), "slice");
    if (slices <= 0) type_error("slice count must be positive");
    // The loop builds this many lists even when there are no items, so the number itself is
    // checked.
    rt.check_items(static_cast<std::size_t>(slices));
    Value fill = arg(a, 2, "fill_with", nullptr);
    auto n = static_cast<std::int64_t>(items.size());
    // The first n % slices parts get one item more. For 7 items in 3 slices per is 2 and extra is
    // 1, so the parts cover 0 to 3, 3 to 5 and 5 to 7, ends excluded.
    std::int64_t per = n / slices, extra = n % slices, offset = 0;
    std::vector<Value> out;
    for (std::int64_t i = 0; i < slices; ++i) {
      std::int64_t start = offset + i * per;
      // offset grows between start and end, which is what gives this slice its additional item and
      // moves the later ones along.
      if (i < extra) ++offset;
      std::int64_t end = offset + (i + 1) * per;
      std::vector<Value> part(items.begin() + start, items.begin() + end);
      // Brings the shorter parts up to the length of the longer ones: with 7 items in 3 slices the
      // last two parts get one fill value each.
      if (!fill.is_none() && i >= extra) part.push_back(fill);
      out.push_back(rt.make_list(std::move(part)));
    }
    return rt.make_list(std::move(out));
  };
  f["sort"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    bool rev = truthy(arg(a, 1, "reverse", false));
    bool cs = truthy(arg(a, 2, "case_sensitive", false));
    return rt.make_list(sorted(rt, rt.iterate(a.args.at(0)), arg(a, 3, "attribute"), cs, rev));
  };
  f["string"] = [](CallArgs& a) -> Value { return rt_of(a).str(a.args.at(0)); };
  f["sum"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    auto items = rt.iterate(a.args.at(0));
    Value attribute = arg(a, 1, "attribute");
    if (given(attribute) && !attribute.is_none())
      for (auto& i : items) i = get_path(rt, i, rt.str(attribute));
    return sum_values(rt, items, arg(a, 2, "start", std::int64_t{0}));
  };
  f["title"] = [](CallArgs& a) -> Value {
    std::string s = rt_of(a).str(a.args.at(0));
    std::string out;
    bool word_start = true;
    for (char c : s) {
      // A word starts after whitespace, a hyphen or an opening bracket. Apostrophes and dots do
      // not start one, so "foo.bar" becomes "Foo.bar".
      bool sep = is_ws(static_cast<unsigned char>(c)) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
      if (sep) {
        out += c;
        word_start = true;
      } else if (word_start) {
        out += upper(std::string(1, c));
        word_start = false;
      } else {
        out += lower(std::string(1, c));
      }
    }
    return out;
  };
  f["tojson"] = tojson_filter(true);
  f["trim"] = [](CallArgs& a) -> Value { return strip(rt_of(a).str(a.args.at(0)), arg(a, 1, "chars"), true, true); };
  f["truncate"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    std::string s = rt.str(a.args.at(0));
    std::int64_t length = need_int(arg(a, 1, "length", std::int64_t{255}), "truncate");
    bool killwords = truthy(arg(a, 2, "killwords", false));
    std::string end = rt.str(arg(a, 3, "end", "..."));
    Value lw = arg(a, 4, "leeway", nullptr);
    std::int64_t leeway = lw.is_none() || !given(lw) ? 5 : need_int(lw, "truncate");
    auto end_len = static_cast<std::int64_t>(utf8_length(end));
    // length includes the end marker, so a smaller length would leave a negative number of
    // characters to keep.
    if (length < end_len) type_error(fmt::format("expected length >= {}, got {}", end_len, length));
    if (leeway < 0) type_error(fmt::format("expected leeway >= 0, got {}", leeway));
    auto chars = utf8_chars(s);
    // Text that is over the length by no more than the leeway comes back whole: with length 10 and
    // leeway 5, 15 characters stay and 16 are cut. The sum is taken in 128 bits because both
    // numbers come from the template.
    if (static_cast<__int128>(chars.size()) <= static_cast<__int128>(length) + leeway) return s;
    std::string head;
    for (std::int64_t i = 0; i < length - end_len; ++i) head += chars[static_cast<std::size_t>(i)];
    if (killwords) return head + end;
    // Goes back to the last space so that no word is split: "The quick brown fox jumps" at length
    // 12 keeps 9 characters, "The quick", and then becomes "The...". Without a space the cut stays
    // where it is.
    std::size_t sp = head.rfind(' ');
    if (sp != std::string::npos) head.resize(sp);
    return head + end;
  };
  f["unique"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    bool cs = truthy(arg(a, 1, "case_sensitive", false));
    Value attribute = arg(a, 2, "attribute");
    std::unordered_set<std::string> seen;
    std::vector<Value> out;
    for (auto& i : rt.iterate(a.args.at(0))) {
      // insert reports whether the key is new, so the first of several equal items stays, in input
      // order. Case is folded by default, which makes "a" and "A" duplicates.
      if (seen.insert(hash_key(sort_key(rt, i, attribute, cs))).second) out.push_back(std::move(i));
    }
    return rt.make_list(std::move(out));
  };
  f["wordcount"] = [](CallArgs& a) -> Value {
    std::string s = rt_of(a).str(a.args.at(0));
    std::int64_t n = 0;
    bool in_word = false;
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      // Bytes from 0x80 up count as part of a word, so accented letters do not split it. An
      // apostrophe does, and "it's" counts as two.
      bool w = std::isalnum(c) || c == '_' || c >= 0x80;
      if (w && !in_word) ++n;
      in_word = w;
    }
    return n;
  };
  f["xmlattr"] = [](CallArgs& a) -> Value {
    Runtime& rt = rt_of(a);
    const Value& v = a.args.at(0);
    if (!v.is_dict()) type_error("xmlattr expects a mapping");
    bool autospace = truthy(arg(a, 1, "autospace", true));
    std::string out;
    for (const auto& [k, val] : v.as_dict()->items) {
      // Entries that are None or undefined are left out, so a template can switch an attribute off
      // by its value.
      if (val.is_none() || val.is_undefined()) continue;
      std::string key = rt.str(k);
      for (char c : key)
        if (c == ' ' || c == '/' || c == '>' || c == '=') type_error(fmt::format("Invalid character in attribute name: {}", string_repr(key)));
      out += (out.empty() ? "" : " ") + html_escape(key) + "=\"" + html_escape(rt.str(val)) + "\"";
    }
    // The leading space lets the result follow a tag name directly: {"id": 1} gives ' id="1"'.
    // Nothing is added when no attribute was written.
    if (autospace && !out.empty()) out = " " + out;
    return out;
  };
  return f;
}

// Tests --------------------------------------------------------------------------------------

TestMap default_tests() {
  TestMap t;
  // The tested value is args[0], so what a template writes in the test's parentheses starts at
  // index 1.
  auto v0 = [](CallArgs& a) -> const Value& { return a.args.at(0); };
  t["defined"] = [v0](CallArgs& a) -> Value { return !v0(a).is_undefined(); };
  t["undefined"] = [v0](CallArgs& a) -> Value { return v0(a).is_undefined(); };
  t["none"] = [v0](CallArgs& a) -> Value { return v0(a).is_none(); };
  t["boolean"] = [v0](CallArgs& a) -> Value { return v0(a).is_bool(); };
  // Asks for a real boolean, so the number 1 is not "true" and 0 is not "false".
  t["true"] = [v0](CallArgs& a) -> Value { return v0(a).is_bool() && v0(a).as_bool(); };
  t["false"] = [v0](CallArgs& a) -> Value { return v0(a).is_bool() && !v0(a).as_bool(); };
  t["integer"] = [v0](CallArgs& a) -> Value { return v0(a).is_int(); };
  t["float"] = [v0](CallArgs& a) -> Value { return v0(a).is_float(); };
  t["number"] = [v0](CallArgs& a) -> Value { return v0(a).is_number(); };
  t["string"] = [v0](CallArgs& a) -> Value { return v0(a).is_string(); };
  t["mapping"] = [v0](CallArgs& a) -> Value { return v0(a).is_dict(); };
  t["sequence"] = [v0](CallArgs& a) -> Value {
    const Value& v = v0(a);
    return v.is_string() || v.is_list() || v.is_dict();
  };
  t["iterable"] = [v0](CallArgs& a) -> Value {
    const Value& v = v0(a);
    // An undefined value counts as iterable, though the sequence test above says no to it.
    return v.is_string() || v.is_list() || v.is_dict() || v.is_undefined();
  };
  t["callable"] = [v0](CallArgs& a) -> Value {
    const Value& v = v0(a);
    return v.is_function() || (v.is_namespace() && v.as_namespace()->call);
  };
  t["lower"] = [](CallArgs& a) -> Value {
    std::string s = a.rt->str(a.args.at(0));
    // The second comparison demands at least one letter, so "123" is neither lower nor upper.
    return lower(s) == s && upper(s) != s;
  };
  t["upper"] = [](CallArgs& a) -> Value {
    std::string s = a.rt->str(a.args.at(0));
    return upper(s) == s && lower(s) != s;
  };
  t["odd"] = [](CallArgs& a) -> Value { return a.rt->binop("%", a.args.at(0), std::int64_t{2}).as_int() == 1; };
  t["even"] = [](CallArgs& a) -> Value { return a.rt->binop("%", a.args.at(0), std::int64_t{2}).as_int() == 0; };
  t["divisibleby"] = [](CallArgs& a) -> Value {
    return !truthy(a.rt->binop("%", a.args.at(0), arg(a, 1, "num")));
  };
  // Turns a condition on compare's three-way result into a test. The equality tests call equals
  // instead, so they need no ordering between the two values.
  auto cmp = [](std::function<bool(int)> ok) {
    return [ok](CallArgs& a) -> Value { return ok(a.rt->compare(a.args.at(0), arg(a, 1, "b"))); };
  };
  t["eq"] = [](CallArgs& a) -> Value { return equals(a.args.at(0), arg(a, 1, "b")); };
  t["equalto"] = t["eq"];
  t["=="] = t["eq"];
  t["ne"] = [](CallArgs& a) -> Value { return !equals(a.args.at(0), arg(a, 1, "b")); };
  t["!="] = t["ne"];
  t["lt"] = cmp([](int c) { return c < 0; });
  t["lessthan"] = t["lt"];
  t["<"] = t["lt"];
  t["le"] = cmp([](int c) { return c <= 0; });
  t["<="] = t["le"];
  t["gt"] = cmp([](int c) { return c > 0; });
  t["greaterthan"] = t["gt"];
  t[">"] = t["gt"];
  t["ge"] = cmp([](int c) { return c >= 0; });
  t[">="] = t["ge"];
  // The tested value is the element and the argument is the container, which reverses the order of
  // the operands for contains.
  t["in"] = [](CallArgs& a) -> Value { return a.rt->contains(arg(a, 1, "seq"), a.args.at(0)); };
  t["sameas"] = [](CallArgs& a) -> Value {
    const Value& x = a.args.at(0);
    Value y = arg(a, 1, "other");
    // Values of different kinds are not the same, so 1 and 1.0 fail here although they may compare
    // equal.
    if (x.kind() != y.kind()) return false;
    if (x.is_none() || x.is_undefined()) return true;
    if (x.is_bool()) return x.as_bool() == y.as_bool();
    // Lists and dicts are compared by pointer: two separate lists with the same items are equal
    // but not the same. Strings and numbers fall back to equality.
    if (x.is_list()) return x.as_list() == y.as_list();
    if (x.is_dict()) return x.as_dict() == y.as_dict();
    return equals(x, y);
  };
  // The safe filter hands its value back as it is and escape returns a plain string, so there is
  // no mark that this test could find.
  t["escaped"] = [](CallArgs&) -> Value { return false; };
  t["filter"] = [](CallArgs& a) -> Value { return a.rt->filters.count(a.rt->str(a.args.at(0))) > 0; };
  t["test"] = [](CallArgs& a) -> Value { return a.rt->tests.count(a.rt->str(a.args.at(0))) > 0; };
  return t;
}

// Globals ------------------------------------------------------------------------------------

GlobalMap default_globals() {
  GlobalMap g;
  g["range"] = Value::function("range", range_impl);
  g["dict"] = Value::function("dict", [](CallArgs& a) -> Value { return dict_from(*a.rt, a); });
  g["namespace"] = Value::function("namespace", [](CallArgs& a) -> Value {
    // Takes its arguments through dict_from and so accepts the same forms as dict, with the keys
    // turned into text for use as attribute names.
    Value d = dict_from(*a.rt, a);
    auto ns = std::make_shared<Namespace>();
    for (const auto& [k, v] : d.as_dict()->items) ns->set(a.rt->str(k), v);
    a.rt->track(ns);
    return Value(ns);
  });
  g["cycler"] = Value::function("cycler", [](CallArgs& a) -> Value {
    auto ns = std::make_shared<Namespace>();
    // Items and position are held by shared pointers, because next and reset must work on the same
    // state.
    auto items = std::make_shared<std::vector<Value>>(a.args);
    auto pos = std::make_shared<std::size_t>(0);
    if (items->empty()) type_error("at least one item has to be provided");
    a.rt->track(ns);
    ns->set("current", (*items)[0]);
    // Captures a raw pointer, since a shared one would make the namespace own itself through its
    // own member and keep it from being freed. It must therefore not be called once the namespace
    // is gone.
    ns->set("next", Value::function("next", [items, pos, raw = ns.get()](CallArgs&) -> Value {
      // Returns the item at the old position and then moves current ahead: with "odd" and "even"
      // the first call gives "odd" and leaves current at "even". The position wraps round at the
      // end.
      Value v = (*items)[*pos];
      *pos = (*pos + 1) % items->size();
      raw->set("current", (*items)[*pos]);
      return v;
    }));
    ns->set("reset", Value::function("reset", [items, pos, raw = ns.get()](CallArgs&) -> Value {
      *pos = 0;
      raw->set("current", (*items)[0]);
      return nullptr;
    }));
    return Value(ns);
  });
  g["joiner"] = Value::function("joiner", [](CallArgs& a) -> Value {
    std::string sep = a.args.empty() ? ", " : a.rt->str(a.args[0]);
    // The flag lives behind a shared pointer, so copies of the returned function share it. The
    // first call gives an empty string and later ones the separator, which suits loops that must
    // not start with one.
    auto used = std::make_shared<bool>(false);
    return Value::function("joiner", [sep, used](CallArgs&) -> Value {
      if (!*used) {
        *used = true;
        return "";
      }
      return sep;
    });
  });
  return g;
}

GlobalMap safe_builtin_globals() {
  // Shares the name range with default_globals, where it is bound to the same function. The other
  // names here do not occur there.
  GlobalMap g;
  g["range"] = Value::function("range", range_impl);
  g["len"] = Value::function("len", [](CallArgs& a) -> Value {
    if (a.args.size() != 1) type_error("len() takes exactly one argument");
    return static_cast<std::int64_t>(a.rt->length(a.args[0]));
  });
  g["enumerate"] = Value::function("enumerate", [](CallArgs& a) -> Value {
    Runtime& rt = *a.rt;
    auto items = rt.iterate(arg(a, 0, "iterable"));
    std::int64_t start = need_int(arg(a, 1, "start", std::int64_t{0}), "enumerate");
    std::vector<Value> out;
    for (std::size_t i = 0; i < items.size(); ++i)
      out.push_back(Value::list({Value(start + static_cast<std::int64_t>(i)), items[i]}, true));
    return rt.make_list(std::move(out));
  });
  g["zip"] = Value::function("zip", [](CallArgs& a) -> Value {
    Runtime& rt = *a.rt;
    std::vector<std::vector<Value>> seqs;
    // Starts at the largest value and shrinks to the shortest sequence. With no arguments nothing
    // would shrink it, so the count has to start at 0.
    std::size_t n = a.args.empty() ? 0 : SIZE_MAX;
    for (const auto& s : a.args) {
      seqs.push_back(rt.iterate(s));
      n = std::min(n, seqs.back().size());
    }
    std::vector<Value> out;
    // Stops at the shortest input: sequences of 3 and 2 items give two tuples, and the third item
    // is dropped.
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<Value> t;
      for (auto& s : seqs) t.push_back(s[i]);
      out.push_back(Value::list(std::move(t), true));
    }
    return rt.make_list(std::move(out));
  });
  g["max"] = Value::function("max", [](CallArgs& a) -> Value { return builtin_minmax(a, true); });
  g["min"] = Value::function("min", [](CallArgs& a) -> Value { return builtin_minmax(a, false); });
  g["sum"] = Value::function("sum", [](CallArgs& a) -> Value {
    return sum_values(*a.rt, a.rt->iterate(arg(a, 0, "iterable")), arg(a, 1, "start", std::int64_t{0}));
  });
  g["abs"] = Value::function("abs", abs_value);
  g["round"] = Value::function("round", [](CallArgs& a) -> Value { return round_value(arg(a, 0, "number"), arg(a, 1, "ndigits")); });
  return g;
}

Value raise_exception_function() {
  return Value::function("raise_exception", [](CallArgs& a) -> Value {
    // Lets a template stop rendering with its own message. The separate exception type allows
    // callers to tell this from an error in the template itself.
    throw TemplateRaisedError(a.args.empty() ? std::string() : a.rt->str(a.args[0]));
  });
}

// Unlike the tojson filter it writes <, >, & and ' as they are, keeps the dict's order unless
// sort_keys is set, and does not escape non-ASCII text unless ensure_ascii is set.
Callback json_dumps_filter() { return tojson_filter(false); }

}  // namespace qorv_zavodizod::jinja
