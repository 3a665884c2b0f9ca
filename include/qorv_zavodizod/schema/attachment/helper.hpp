// Log-safe forms of URLs and bounded texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qorv_zavodizod::schema {

inline constexpr std::string_view ELLIPSIS = "...";
inline constexpr std::string_view ASTERISK = "***";

// The text itself when it has at most `max_length` code points; else its first `max_length`
// code points followed by "...".
std::string truncate_text(std::string_view value, std::size_t max_length);

// scheme://[***@]host[:port]path of a URL, cut to `max_length` code points (plus "..."). User
// information becomes one "***" marker; query, fragment and last-segment path parameters are
// dropped; scheme and host are lower-cased. A text without a scheme, or one that cannot be split
// (unmatched bracket, bad port), comes back cut and otherwise unchanged, except that its query,
// fragment and anything before an "@" in its authority are still removed. Never throws.
std::string redact_url(std::string_view url, std::size_t max_length = 50) noexcept;

}  // namespace qorv_zavodizod::schema
