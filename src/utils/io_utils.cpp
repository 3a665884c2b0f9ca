#include "qorv_zavodizod/utils/io_utils.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "schema/attachment/mime.hpp"

namespace qorv_zavodizod::utils {
namespace {

const qorv_core::Logger& logger() {
  static const auto log = qorv_core::LoggerManager().get_logger(IO_UTILS_LOGGER_NAME);
  return *log;
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: the standard alphabet only, complete groups of four, "=" only as the padding
// of the last group.
std::optional<std::vector<std::uint8_t>> decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      if (text[i + 3] == '=') ++pad;
      if (pad == 1 && text[i + 2] == '=') ++pad;
    }
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (j >= 4 - pad) {
        group <<= 6;
        continue;
      }
      const int v = sextet(text[i + j]);
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group & 0xff));
  }
  return out;
}

// Matches one bracket set at pattern[p] (just after "["); returns the position after "]" and
// whether c is in the set, or none when the set is not closed.
std::optional<std::pair<std::size_t, bool>> match_set(std::string_view pattern, std::size_t p, char c) {
  bool negate = false;
  if (p < pattern.size() && pattern[p] == '!') negate = true, ++p;
  bool found = false;
  bool first = true;
  while (p < pattern.size() && (first || pattern[p] != ']')) {
    first = false;
    char lo = pattern[p];
    char hi = lo;
    if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
      hi = pattern[p + 2];
      p += 3;
    } else {
      ++p;
    }
    if (lo <= c && c <= hi) found = true;
  }
  if (p >= pattern.size()) return std::nullopt;
  return std::pair{p + 1, found != negate};
}

// Matches one non-star token of the pattern at p against c; returns the position after the token,
// or none when it does not match.
std::optional<std::size_t> match_token(std::string_view pattern, std::size_t p, char c) {
  const char pc = pattern[p];
  if (pc == '?') return p + 1;
  if (pc == '[') {
    if (const auto set = match_set(pattern, p + 1, c)) return set->second ? std::optional(set->first) : std::nullopt;
    // An unclosed "[" matches itself.
  }
  return pc == c ? std::optional(p + 1) : std::nullopt;
}

// Every token but "*" consumes one character, so on a mismatch it is enough to let the most
// recent "*" take one more character: linear in the text for each pattern position.
bool match_from(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> star_p;
  std::size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      if (const auto next = match_token(pattern, p, text[t])) {
        p = *next;
        ++t;
        continue;
      }
    }
    if (!star_p) return false;
    p = *star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::vector<std::string> default_base64_allowed_mimetypes() {
  return {DEFAULT_BASE64_ALLOWED_MIMETYPES.begin(), DEFAULT_BASE64_ALLOWED_MIMETYPES.end()};
}

bool mime_pattern_match(std::string_view pattern, std::string_view text) { return match_from(pattern, text); }

Base64Result base64_to_bytes(std::string_view value, const std::optional<std::vector<std::string>>& allowed_mimetypes) {
  auto decoded = decode_strict(value);
  if (!decoded) {
    logger().debug("Value is not valid base64, returning original string.");
    return std::string(value);
  }
  if (!allowed_mimetypes) return std::move(*decoded);
  std::string mime;
  try {
    mime = schema::attachment::detail::libmagic_mime_type(
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  } catch (const std::exception& e) {
    logger().error(std::string("Unexpected error while decoding base64: ") + e.what());
    return std::string(value);
  }
  if (mime.empty()) return std::string(value);
  for (const auto& pattern : *allowed_mimetypes)
    if (mime_pattern_match(pattern, mime)) return std::move(*decoded);
  return std::string(value);
}

Base64Result base64_to_bytes(const Value& value, const std::optional<std::vector<std::string>>& allowed_mimetypes) {
  if (!value.is_string()) throw exceptions::ZavodizodValueError("Input must be a string. Pass a string and retry.");
  return base64_to_bytes(std::string_view(value.as_string()), allowed_mimetypes);
}

}  // namespace qorv_zavodizod::utils
