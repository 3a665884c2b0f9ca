#include "plain_chunk_reader.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker::chat_completions {

namespace {

// A strict reader of a subset of JSON: whatever it accepts is valid JSON that a full parse reads
// the same way. Anything outside the subset (keys with escapes, numbers other than short integers,
// lone surrogates, unknown members) is refused rather than interpreted.
class Scanner {
 public:
  Scanner(std::string_view text, std::vector<PlainDelta>& deltas, std::size_t& used)
      : p_(text.data()), end_(text.data() + text.size()), deltas_(deltas), used_(used) {}

  bool chunk() {
    if (!object([this](std::string_view key, std::uint32_t& seen) { return top_member(key, seen); })) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;
  std::vector<PlainDelta>& deltas_;
  std::size_t& used_;

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool peek(char c) {
    skip_ws();
    return p_ != end_ && *p_ == c;
  }

  // `{ "key": value, ... }` with each member handled by `member(key, seen)`, which reads the value.
  template <class Member>
  bool object(Member member) {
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

  // Moves past the bytes a string holds as they are: printable ASCII other than the quote and the
  // backslash; eight bytes at a time while there are eight.
  void skip_plain() {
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
  bool plain_key(std::string_view& key) {
    if (!take('"')) return false;
    const char* start = p_;
    skip_plain();
    if (p_ == end_ || *p_ != '"') return false;
    key = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // Marks `bit` in `seen`; false when the key came before.
  static bool first(std::uint32_t& seen, std::uint32_t bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  bool top_member(std::string_view key, std::uint32_t& seen) {
    if (key == "choices") return first(seen, 1u << 9) && choices();
    static constexpr std::string_view kInert[] = {"id",           "object",      "created",           "model",
                                                  "service_tier", "obfuscation", "system_fingerprint"};
    for (std::size_t i = 0; i < std::size(kInert); ++i)
      if (key == kInert[i]) return first(seen, 1u << i) && scalar();
    if (key == "usage") return first(seen, 1u << 8) && literal("null");
    return false;
  }

  bool choices() {
    if (!take('[')) return false;
    if (take(']')) return true;
    for (;;) {
      if (!object([this](std::string_view key, std::uint32_t& seen) { return choice_member(key, seen); }))
        return false;
      if (take(',')) continue;
      return take(']');
    }
  }

  bool choice_member(std::string_view key, std::uint32_t& seen) {
    if (key == "index") return first(seen, 1) && scalar();
    if (key == "logprobs") return first(seen, 2) && literal("null");
    if (key == "finish_reason") return first(seen, 4) && literal("null");
    if (key == "delta") {
      if (!first(seen, 8)) return false;
      if (used_ == deltas_.size()) deltas_.emplace_back();
      PlainDelta& d = deltas_[used_++];
      d.content.clear();
      d.reasoning[0].clear();
      d.reasoning[1].clear();
      return object([this, &d](std::string_view k, std::uint32_t& s) { return delta_member(k, s, d); });
    }
    return false;
  }

  bool delta_member(std::string_view key, std::uint32_t& seen, PlainDelta& d) {
    if (key == "role") return first(seen, 1) && text_or_null(nullptr);
    if (key == "refusal") return first(seen, 2) && text_or_null(nullptr);
    if (key == "content") return first(seen, 4) && text_or_null(&d.content);
    if (key == REASONING_ATTRIBUTES[0]) return first(seen, 8) && text_or_null(&d.reasoning[0]);
    if (key == REASONING_ATTRIBUTES[1]) return first(seen, 16) && text_or_null(&d.reasoning[1]);
    return false;
  }

  bool literal(std::string_view word) {
    skip_ws();
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool text_or_null(std::string* into) {
    if (peek('n')) return literal("null");
    return string(into);
  }

  // A string, a short integer, true, false or null; the value is not kept.
  bool scalar() {
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string(nullptr);
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      default: return integer();
    }
  }

  // -?(0|[1-9][0-9]{0,17}) not followed by a fraction, exponent or further digit.
  bool integer() {
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      const char* start = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ - start > 18) return false;
    }
    return p_ == end_ || !(*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'));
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

  // A string, decoded into `into` (appended) unless null.
  bool string(std::string* into) {
    if (!take('"')) return false;
    for (;;) {
      const char* run = p_;
      skip_plain();
      if (into != nullptr && p_ != run) into->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const char* start = p_;
        if (!utf8_sequence()) return false;
        if (into != nullptr) into->append(start, static_cast<std::size_t>(p_ - start));
        continue;
      }
      // An escape.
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
    }
  }
};

}  // namespace

struct PlainChunkReader::Impl {
  std::vector<PlainDelta> deltas;
  std::size_t used = 0;
};

PlainChunkReader::PlainChunkReader() : impl_(std::make_unique<Impl>()) {}
PlainChunkReader::~PlainChunkReader() = default;

bool PlainChunkReader::read(std::string_view data) {
  impl_->used = 0;
  if (Scanner(data, impl_->deltas, impl_->used).chunk()) return true;
  impl_->used = 0;
  return false;
}

std::span<const PlainDelta> PlainChunkReader::deltas() const { return {impl_->deltas.data(), impl_->used}; }

}  // namespace qorv_zavodizod::lm_invoker::chat_completions
