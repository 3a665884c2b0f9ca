// A strict scanner of a subset of JSON, for reading a provider's common stream-chunk shape without
// building a JSON document. Whatever it accepts is valid JSON that a full parse reads the same
// way; anything outside the subset (keys with escapes, numbers other than short integers, lone
// surrogates, malformed UTF-8) is refused rather than interpreted. A road describes its shape with
// object(), array() and the value readers, and refuses every member it does not know, so that such
// chunks go its general way.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// The scanner's small steps are inlined into each road's shape, as one file's private scanner would be.
#define QORV_STRICT_JSON_INLINE [[gnu::always_inline]] inline

namespace qorv_zavodizod::provider_clients::strict_json {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // True when only whitespace is left.
  QORV_STRICT_JSON_INLINE bool end() {
    skip_ws();
    return p_ == end_;
  }

  // `{ "key": value, ... }`, each member handled by `member(key, seen)`, which reads the value and
  // may use `seen` (zero at the start of the object) to refuse repeated keys with first().
  template <class Member>
  QORV_STRICT_JSON_INLINE bool object(Member&& member) {
    if (!take('{')) return false;
    std::uint32_t seen = 0;
    if (take('}')) return true;
    for (;;) {
      std::string_view key;
      if (!plain_key(key) || !take(':') || !member(key, seen)) return false;
      if (take(',')) continue;
      return take('}');
    }
  }

  // `[ value, ... ]`, each element read by `element()`.
  template <class Element>
  QORV_STRICT_JSON_INLINE bool array(Element&& element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    for (;;) {
      if (!element()) return false;
      if (take(',')) continue;
      return take(']');
    }
  }

  // Whether `key` is the literal `name` (a comparison of known length, which compiles to a few loads).
  template <std::size_t N>
  QORV_STRICT_JSON_INLINE static bool is(std::string_view key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
  }

  // Marks `bit` in `seen`; false when it was marked before (the key came twice).
  QORV_STRICT_JSON_INLINE static bool first(std::uint32_t& seen, std::uint32_t bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  QORV_STRICT_JSON_INLINE bool literal(std::string_view word) {
    skip_ws();
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // The next bytes are exactly `bytes` (no whitespace skipped); moves past them if so.
  QORV_STRICT_JSON_INLINE bool exact(std::string_view bytes) {
    if (static_cast<std::size_t>(end_ - p_) < bytes.size() || std::memcmp(p_, bytes.data(), bytes.size()) != 0)
      return false;
    p_ += bytes.size();
    return true;
  }

  QORV_STRICT_JSON_INLINE bool peek(char c) {
    skip_ws();
    return p_ != end_ && *p_ == c;
  }

  // A string, decoded and appended to `into` unless that is null.
  QORV_STRICT_JSON_INLINE bool string(std::string* into) {
    std::string_view view;
    if (!take('"') || !string_body(view, into)) return false;
    if (into != nullptr && !view.empty()) into->append(view);
    return true;
  }

  // A string as text: a view of the input when it holds no escapes, otherwise decoded into
  // `scratch` (cleared first) and viewed there. Valid while the input (and `scratch`) are.
  QORV_STRICT_JSON_INLINE bool text(std::string_view& out, std::string& scratch) {
    if (!take('"')) return false;
    std::string_view view;
    scratch.clear();
    if (!string_body(view, &scratch)) return false;
    // Without an escape the whole string is `view` and nothing went to `scratch`.
    if (scratch.empty()) {
      out = view;
    } else {
      scratch.append(view);
      out = scratch;
    }
    return true;
  }

  // A string appended to `into`, or null (nothing appended).
  QORV_STRICT_JSON_INLINE bool string_or_null(std::string* into) {
    if (peek('n')) return literal("null");
    return string(into);
  }

  // true or false.
  bool boolean(bool& value) {
    if (peek('t')) return value = true, literal("true");
    value = false;
    return literal("false");
  }

  // A string, a short integer, true, false or null; the value is not kept.
  QORV_STRICT_JSON_INLINE bool scalar() {
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string(nullptr);
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      default: return integer(nullptr);
    }
  }

  // -?(0|[1-9][0-9]{0,17}) not followed by a fraction, exponent or further digit; its value into
  // `value` unless that is null (negative numbers are then refused).
  QORV_STRICT_JSON_INLINE bool integer(std::uint64_t* value) {
    skip_ws();
    bool negative = false;
    if (p_ != end_ && *p_ == '-') negative = true, ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    std::uint64_t v = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      const char* start = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + static_cast<std::uint64_t>(*p_++ - '0');
      if (p_ - start > 18) return false;
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    if (value != nullptr) {
      if (negative) return false;
      *value = v;
    }
    return true;
  }

 private:
  const char* p_;
  const char* end_;

  QORV_STRICT_JSON_INLINE void skip_ws() {
    // Compact JSON has none: one test in the common case.
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }
  QORV_STRICT_JSON_INLINE bool take(char c) {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // Moves past the bytes a string holds as they are: printable ASCII other than the quote and the
  // backslash; eight bytes at a time while there are eight.
  QORV_STRICT_JSON_INLINE void skip_plain() {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
      // A byte below 0x20 borrows in `w - 0x20...`; bytes from 0x80 set their high bit themselves; a
      // zero byte of `quote` or `backslash` borrows likewise. Borrows only spread above such a byte.
      const std::uint64_t special =
          ((w - ones * 0x20) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | w) & highs;
      if (special != 0) {
        p_ += std::countr_zero(special) / 8;
        return;
      }
      p_ += 8;
    }
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
      ++p_;
    }
  }

  // A key of printable ASCII without escapes.
  QORV_STRICT_JSON_INLINE bool plain_key(std::string_view& key) {
    if (!take('"')) return false;
    const char* start = p_;
    skip_plain();
    if (p_ == end_ || *p_ != '"') return false;
    key = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool code_unit(std::uint32_t& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return false;
      unit = unit << 4 | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }
  static void put_utf8(std::string* into, std::uint32_t cp) {
    if (into == nullptr) return;
    if (cp < 0x80) {
      into->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      into->push_back(static_cast<char>(0xC0 | cp >> 6));
      into->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      into->push_back(static_cast<char>(0xE0 | cp >> 12));
      into->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      into->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      into->push_back(static_cast<char>(0xF0 | cp >> 18));
      into->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      into->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      into->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, surrogates or code
  // points past U+10FFFF).
  bool utf8_sequence() {
    const auto b0 = static_cast<unsigned char>(*p_);
    int more;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      more = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      more = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      more = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ <= more) return false;
    for (int i = 1; i <= more; ++i) {
      const auto b = static_cast<unsigned char>(p_[i]);
      if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return false;
    }
    p_ += more + 1;
    return true;
  }

  // The rest of a string after its opening quote. The bytes since the last escape stay in `tail`
  // (a view of the input); everything before it is decoded into `into` unless that is null.
  QORV_STRICT_JSON_INLINE bool string_body(std::string_view& tail, std::string* into) {
    const char* run = p_;
    skip_plain();
    if (p_ != end_ && *p_ == '"') {
      tail = std::string_view(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      return true;
    }
    return string_body_rest(run, tail, into);
  }

  // string_body() past its plain run: escapes and bytes from 0x80, from `run` on.
  [[gnu::noinline]] bool string_body_rest(const char* run, std::string_view& tail, std::string* into) {
    for (;;) {
      skip_plain();
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        tail = std::string_view(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      // An escape: the run before it is kept, the escape decoded.
      if (into != nullptr && p_ != run) into->append(run, static_cast<std::size_t>(p_ - run));
      if (++p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': case '\\': case '/': put_utf8(into, static_cast<unsigned char>(e)); break;
        case 'b': put_utf8(into, '\b'); break;
        case 'f': put_utf8(into, '\f'); break;
        case 'n': put_utf8(into, '\n'); break;
        case 'r': put_utf8(into, '\r'); break;
        case 't': put_utf8(into, '\t'); break;
        case 'u': {
          std::uint32_t unit;
          if (!code_unit(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(into, unit);
          break;
        }
        default: return false;
      }
      run = p_;
    }
  }
};

}  // namespace qorv_zavodizod::provider_clients::strict_json

#undef QORV_STRICT_JSON_INLINE
