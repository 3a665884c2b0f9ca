// Text forms of values as the dynamic language prints them (its `repr`): quoted texts, bytes,
// floats, None/True/False, lists, dicts, sets and enumeration members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

namespace qorv_core::pyrepr {

inline constexpr std::string_view kNone = "None";
inline constexpr std::string_view kTrue = "True";
inline constexpr std::string_view kFalse = "False";

// Decodes the code point that starts at `pos` and advances `pos` past it (pos < text.size()).
// Invalid UTF-8 (stray continuation bytes, truncated or overlong sequences, encoded surrogates,
// values above U+10FFFF) never fails: each offending byte b yields the lone surrogate U+DC00+b and
// advances by one byte, the way the language's "surrogateescape" decoding maps undecodable bytes.
// Those surrogates are not printable, so texts show them as '\udcXX'.
char32_t decode_next(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 encoding of a code point (surrogates are encoded as they are).
void append_utf8(std::string& out, char32_t cp);

// True when the code point is printable in the language's sense (str.isprintable): anything but
// control, format, surrogate, private-use, unassigned and separator characters, the space excepted.
bool is_printable(char32_t cp) noexcept;

// Quoted text: single quotes, double quotes when the text holds ' and no ", escapes for \ and the
// chosen quote, \t \n \r, \xNN / \uNNNN / \UNNNNNNNN for non-printable code points; printable
// non-ASCII characters are kept as they are.
std::string quote(std::string_view text);

// Bytes form: b'...' with the same quote choice, printable ASCII kept, everything else \xNN.
std::string bytes_repr(std::string_view bytes);

// Shortest text that reads back as the same double, with ".0" on integral values and exponent form
// ("1e-05", "1e+16") below 1e-4 or from 1e16 on; "inf", "-inf", "nan", "-0.0".
std::string float_repr(double value);

constexpr std::string_view bool_repr(bool value) noexcept { return value ? kTrue : kFalse; }

// Text form of a JSON value read as the language's data: null -> None, true -> True, numbers,
// quoted strings, lists "[1, 'x']" and dicts "{'a': 1}" in insertion order, nested.
std::string repr(const boost::json::value& value);

// Containers of already formed item texts.
std::string list_repr(const std::vector<std::string>& item_reprs);   // [a, b]
std::string set_repr(const std::vector<std::string>& item_reprs);    // {a, b} / set()
std::string dict_repr(const std::vector<std::pair<std::string, std::string>>& entry_reprs);  // {k: v}

// Set of texts, in the order given: {'a', 'b'} / set().
std::string text_set_repr(const std::vector<std::string>& texts);
// List of texts: ['a', 'b'].
std::string text_list_repr(const std::vector<std::string>& texts);

// Enumeration member: <Enum.MEMBER: 'value'>.
std::string enum_repr(std::string_view enum_name, std::string_view member_name, std::string_view value);
// Integer enumeration member: <Enum.MEMBER: 3>.
std::string enum_repr(std::string_view enum_name, std::string_view member_name, std::int64_t value);

}  // namespace qorv_core::pyrepr
