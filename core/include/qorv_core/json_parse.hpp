// JSON text read with exact numbers: what boost::json::parse gives, except that every floating
// number is the double nearest to its decimal text (Boost.JSON 1.81 rounds twice when a number has
// more than 15 significant digits or a decimal exponent beyond 22, and is then often one unit in
// the last place off). Integers keep Boost's kinds (int64, uint64 above the int64 range).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/string_view.hpp>
#include <boost/json/value.hpp>

namespace qorv_core {

// As boost::json::parse: a null value and `ec` set when the text is not one JSON document.
boost::json::value parse_json(boost::json::string_view text, boost::json::error_code& ec,
                              boost::json::storage_ptr sp = {}, const boost::json::parse_options& options = {});
boost::json::value parse_json(boost::json::string_view text, std::error_code& ec, boost::json::storage_ptr sp = {},
                              const boost::json::parse_options& options = {});
// As boost::json::parse: throws boost::system::system_error when the text is not JSON.
boost::json::value parse_json(boost::json::string_view text, boost::json::storage_ptr sp = {},
                              const boost::json::parse_options& options = {});

// As parse_json, for a document that may take at most `max_bytes` once built: each value, key and
// container counts as one boost::json::value, strings and keys also by their length. Beyond that
// the parse stops with `ec` == std::errc::value_too_large, so a text of many tiny values (a
// reply that decodes to "[0,0,0,...]") costs no more than the bound.
boost::json::value parse_json_within(boost::json::string_view text, std::size_t max_bytes, boost::json::error_code& ec,
                                     boost::json::storage_ptr sp = {});

// A reusable parser, as boost::json::parser, for callers that parse many documents.
class JsonParser {
 public:
  explicit JsonParser(const boost::json::parse_options& options = {});
  ~JsonParser();
  JsonParser(const JsonParser&) = delete;
  JsonParser& operator=(const JsonParser&) = delete;

  // Starts a new document whose values are allocated from `sp`.
  void reset(boost::json::storage_ptr sp = {}) noexcept;
  // Parses one whole document; `ec` is set when it is not one.
  void write(std::string_view text, boost::json::error_code& ec);
  // The document of the last successful write().
  boost::json::value release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// For a boost::json::basic_parser handler of its own: the double nearest to a number's whole text,
// given the value Boost.JSON read for it. Boost turns the digits into an integer and divides or
// multiplies it once by an exact power of ten (10^0 to 10^22), which is exact while the digits fit
// in 53 bits: a number of at most 16 characters has at most 15 digits, and when its value lies
// between 1e-7 and 1e22 its decimal exponent is within 22, so Boost's value stands. Any other is
// read again, correctly rounded (std::from_chars).
double reread_double(double boost_value, std::string_view text) noexcept;
[[gnu::always_inline]] inline double exact_double(double boost_value, std::string_view text) noexcept {
  const double magnitude = boost_value < 0 ? -boost_value : boost_value;
  if (text.size() <= 16 && magnitude >= 1e-7 && magnitude < 1e22) [[likely]]
    return boost_value;
  return reread_double(boost_value, text);
}

// The JSON text with each lone UTF-16 surrogate escape (a \uD800 to \uDFFF that is not half of
// a pair) replaced by \uFFFD, as lenient readers do; none when the text has no such escape.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);

}  // namespace qorv_core
