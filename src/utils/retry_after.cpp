/*
 * Works out from reply headers how many whole seconds to wait before a retry. The millisecond
 * header is looked at first, then "retry-after", read as a number and, failing that, as an HTTP
 * date measured against `now`. Each of these paths ends in whole_seconds, which rounds up and
 * bounds the result. A header that cannot be read gives none, not an exception.
 */
#include "qorv_zavodizod/utils/retry_after.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <map>

namespace qorv_zavodizod::utils {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

bool is_space(char c) { return kWhitespace.find(c) != std::string_view::npos; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Maps ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A decimal number: surrounding white space, optional sign, digits with an optional fraction and
// exponent, or "inf", "infinity", "nan" in any letter case.
std::optional<double> parse_decimal(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return std::nullopt;
  // A character other than white space exists at this point, so the trimmed text is not empty and
  // front() has something to read.
  text = text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
  bool negative = false;
  // The sign is taken off here because from_chars does not accept a leading '+'; it is put back on
  // the result. A second sign, as in "+-5", then fails for want of digits.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (iequals(text, "inf") || iequals(text, "infinity")) return negative ? -INFINITY : INFINITY;
  if (iequals(text, "nan")) return NAN;
  // Checks the shape by hand before from_chars converts it: "5.", ".5" and "1.5e3" pass, while
  // ".", "5e" and "5 s" give none.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comes before the range check, as from_chars also moves ptr past the whole number when the
  // value is out of range.
  if (ptr != text.data() + text.size()) return std::nullopt;
  // Out of range: overflow reads as infinity, underflow as zero.
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves `value` untouched when out of range, so the sign of the exponent decides:
    // "1e-999" reads as 0 and "1e999" as infinity.
    std::size_t e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    value = tiny ? 0.0 : INFINITY;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Rounds up and bounds to [0, RETRY_AFTER_MAX_SECONDS]; none for infinity and NaN. The range is
// checked before the conversion to an integer.
std::optional<std::int64_t> whole_seconds(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  // Rounding up keeps the wait from ending early: 1.2 becomes 2.
  const double up = std::ceil(seconds);
  // Zero and negative waits, such as a date already past, mean no wait.
  if (!(up > 0.0)) return 0;
  if (up >= static_cast<double>(RETRY_AFTER_MAX_SECONDS)) return RETRY_AFTER_MAX_SECONDS;
  return static_cast<std::int64_t>(up);
}

// Cursor over an HTTP date.
struct DateReader {
  std::string_view text;
  std::size_t pos = 0;

  bool literal(char c) {
    if (pos < text.size() && text[pos] == c) return ++pos, true;
    return false;
  }
  // A run of white space where the format has one blank.
  bool blanks() {
    const std::size_t start = pos;
    while (pos < text.size() && is_space(text[pos])) ++pos;
    return pos > start;
  }
  // 1 to max_digits digits.
  std::optional<int> number(std::size_t min_digits, std::size_t max_digits) {
    std::size_t n = 0;
    int value = 0;
    while (n < max_digits && pos < text.size() && is_digit(text[pos])) value = value * 10 + (text[pos++] - '0'), ++n;
    // The digits stay consumed on this failure, so the caller must give up and not try another
    // format from here. With number(4, 4), "201" fails here, while "20155" yields 2015 and fails
    // at the blank expected next.
    if (n < min_digits) return std::nullopt;
    return value;
  }
  // Index of the name that the text continues with, in any letter case.
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      // The length test comes first so that substr takes a full name. Only the short name is
      // consumed: "Wednesday," matches "wed" and then fails at the comma.
      if (pos + names[i].size() <= text.size() && iequals(text.substr(pos, names[i].size()), names[i])) {
        pos += names[i].size();
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }
};

constexpr std::array<std::string_view, 7> kWeekdays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` runs from 1 to 12; the table holds common years, so February of a leap year is answered
  // apart.
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day at the end of the year; January and February
  // belong to the year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080;
  // 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11. The -3 wraps in unsigned arithmetic and the sum
  // wraps back to the right value.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Seconds since the epoch of an IMF-fixdate ("Wed, 21 Oct 2015 07:28:00 GMT").
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  DateReader r{text};
  // The weekday must be a known name but is not compared with the date.
  if (!r.name(kWeekdays) || !r.literal(',') || !r.blanks()) return std::nullopt;
  const auto day = r.number(1, 2);
  if (!day || !r.blanks()) return std::nullopt;
  const auto month = r.name(kMonths);
  if (!month || !r.blanks()) return std::nullopt;
  const auto year = r.number(4, 4);
  if (!year || !r.blanks()) return std::nullopt;
  const auto hour = r.number(1, 2);
  if (!hour || !r.literal(':')) return std::nullopt;
  const auto minute = r.number(1, 2);
  if (!minute || !r.literal(':')) return std::nullopt;
  const auto second = r.number(1, 2);
  if (!second || !r.blanks()) return std::nullopt;
  // Exactly three characters must remain, so text or blanks after "GMT" make the date unreadable.
  if (r.pos + 3 != text.size() || !iequals(text.substr(r.pos), "gmt")) return std::nullopt;
  const int m = *month + 1;
  // Checks the day against its own month, so 30 Feb is refused, as is second 60.
  if (*year < 1 || *day < 1 || *day > days_in_month(*year, m) || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  // For 21 Oct 2015 07:28:00 this is 16729 days * 86400 + 25200 + 1680 = 1445412480.
  return days_from_civil(*year, static_cast<unsigned>(m), static_cast<unsigned>(*day)) * 86400 + *hour * 3600 +
         *minute * 60 + *second;
}

}  // namespace

std::optional<std::int64_t> parse_retry_after(const HeaderList& headers) {
  return parse_retry_after(headers, std::chrono::system_clock::now());
}

std::optional<std::int64_t> parse_retry_after(const HeaderList& headers, std::chrono::system_clock::time_point now) {
  // Lowercased names make the lookup independent of letter case; of repeated headers the last one
  // wins.
  std::map<std::string, std::string, std::less<>> lowered;
  for (const auto& [name, value] : headers) {
    std::string key;
    key.reserve(name.size());
    for (char c : name) key += lower(c);
    lowered[std::move(key)] = value;
  }
  if (const auto it = lowered.find("retry-after-ms"); it != lowered.end()) {
    const auto ms = parse_decimal(it->second);
    // An unreadable millisecond header ends the search; "retry-after" is not tried in its place.
    if (!ms) return std::nullopt;
    return whole_seconds(*ms / static_cast<double>(MILLISECONDS_PER_SECOND));
  }
  const auto it = lowered.find("retry-after");
  if (it == lowered.end()) return std::nullopt;
  // "inf" and "nan" count as numbers here, so they give none without a try as a date.
  if (const auto seconds = parse_decimal(it->second)) return whole_seconds(*seconds);
  const auto instant = parse_http_date(it->second);
  if (!instant) return std::nullopt;
  // Keeps the fraction of the current second, so 10.4 seconds left become 11.
  const double now_seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  return whole_seconds(static_cast<double>(*instant) - now_seconds);
}

}  // namespace qorv_zavodizod::utils
