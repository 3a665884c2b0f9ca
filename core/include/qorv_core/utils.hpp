// Small shared utilities: enumeration checks, URL admission, value text for logs, optional
// package checks and cosine similarity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/fwd.hpp>

#include "qorv_core/str_enum.hpp"

namespace qorv_core {

// --- Enumeration checks -------------------------------------------------------------------------

// A member passes as it is.
template <StrEnumType E>
E validate_enum(const E& value) noexcept {
  return value;
}

// A text passes when it is exactly a member's text (letter case included); otherwise ValueError.
template <StrEnumType E>
E validate_enum(std::string_view value) {
  return E::from_string(value);
}

namespace detail {
[[noreturn]] void throw_invalid_int_enum(std::string_view enum_name, std::int64_t value,
                                         const std::vector<std::int64_t>& allowed);
}  // namespace detail

// Integer enumeration given by its allowed values; throws ValueError for any other value.
std::int64_t validate_enum(std::int64_t value, std::initializer_list<std::int64_t> allowed,
                           std::string_view enum_name = "enumeration");

// Integer enumeration given by its members (a C++ enum): a raw integer passes when it is one of them.
template <class E>
  requires std::is_enum_v<E>
E validate_enum(std::type_identity_t<std::underlying_type_t<E>> value, std::initializer_list<E> members,
                std::string_view enum_name = "enumeration") {
  for (const E m : members)
    if (static_cast<std::underlying_type_t<E>>(m) == value) return m;
  std::vector<std::int64_t> allowed;
  for (const E m : members) allowed.push_back(static_cast<std::int64_t>(m));
  detail::throw_invalid_int_enum(enum_name, static_cast<std::int64_t>(value), allowed);
}

template <class E>
  requires std::is_enum_v<E>
E validate_enum(E value, std::initializer_list<E> members, std::string_view enum_name = "enumeration") {
  return validate_enum<E>(static_cast<std::underlying_type_t<E>>(value), members, enum_name);
}

// --- URL admission ------------------------------------------------------------------------------

// True for a well-formed absolute http or https URL whose host may be reached from here: no
// user-info, a port from 1 to 65535 when one is given, and a host that is a DNS name or a public IP
// literal. Refused: other schemes; "localhost" and "*.localhost"; IPv4 and IPv6 literals that are
// loopback, private, shared, link-local, multicast, reserved, documentation or unspecified, also
// when embedded in IPv6 (mapped, compatible, NAT64, 6to4); numeric host forms such as "127.1" or
// "0x7f000001" that resolvers read as IPv4. Never throws. Loopback passes only while a
// test-only loopback guard of the test hooks is alive. Names are not resolved here: where a
// name leads is for the transport to check when it connects.
bool is_valid_url(std::string_view url) noexcept;

// --- Value text for logs ------------------------------------------------------------------------

// Texts longer than this many code points are cut to that many, followed by "...(+N chars)".
inline constexpr std::size_t kValueReprMaxTextChars = 200;
// The whole result is cut after about this many bytes (at a character boundary) with "...(truncated)".
inline constexpr std::size_t kValueReprMaxChars = 1000;

// The language's text form of a value (see pyrepr::repr), with long texts cut as above.
std::string get_value_repr(const boost::json::value& value);

// --- Optional packages --------------------------------------------------------------------------

// Returns when the optional package (a dotted module path; a registered parent package also
// counts) is part of this build; otherwise throws OptionalPackageError. The message is
// `error_message` when given, else one naming the module and, when given, the extras to enable.
void check_optional_packages(std::string_view module, const std::optional<std::string>& error_message = std::nullopt,
                             const std::optional<std::string>& extras = std::nullopt);

// --- Vectors ------------------------------------------------------------------------------------

// Cosine similarity of `query` with each candidate, in candidate order. Throws ValueError when
// there are no candidates or a candidate's length differs from the query's. A zero vector on
// either side gives 0.0; results are clamped to [-1, 1].
std::vector<double> cosine(const std::vector<double>& query, const std::vector<std::vector<double>>& candidates);

}  // namespace qorv_core
