#include "qorv_core/json_parse.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/system/system_error.hpp>

namespace qorv_core {

namespace json = boost::json;

double reread_double(double boost_value, std::string_view text) noexcept {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return boost_value;  // out of range: Boost's infinity
  return value;
}

namespace json_parse_detail {

// Boost.JSON's own document builder, with each double taken through exact_double.
struct Handler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  // The leading pieces of a number cut across writes.
  std::string number;
  // Bytes the document may still take: each value, key and container counts as one json::value,
  // and strings and keys also by their length.
  std::size_t room = std::numeric_limits<std::size_t>::max();

  [[gnu::always_inline]] bool spend(std::size_t bytes, json::error_code& ec) {
    if (bytes > room) [[unlikely]] {
      ec = make_error_code(boost::system::errc::value_too_large);
      return false;
    }
    room -= bytes;
    return true;
  }
  static constexpr std::size_t kValue = sizeof(json::value);

  Handler(json::storage_ptr sp, unsigned char* buffer, std::size_t size) : st(std::move(sp), buffer, size) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code& ec) {
    if (!spend(kValue, ec)) return false;
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code& ec) {
    if (!spend(kValue, ec)) return false;
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (!spend(s.size(), ec)) return false;
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (!spend(kValue + s.size(), ec)) return false;
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (!spend(s.size(), ec)) return false;
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (!spend(kValue + s.size(), ec)) return false;
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
    if (!spend(kValue, ec)) return false;
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) {
    if (!spend(kValue, ec)) return false;
    number.clear();
    st.push_uint64(u);
    return true;
  }
  [[gnu::always_inline]] bool on_double(double d, json::string_view s, json::error_code& ec) {
    if (!spend(kValue, ec)) return false;
    if (number.empty()) {
      st.push_double(exact_double(d, std::string_view(s.data(), s.size())));
    } else {
      number.append(s.data(), s.size());
      st.push_double(exact_double(d, number));
      number.clear();
    }
    return true;
  }
  bool on_bool(bool b, json::error_code& ec) {
    if (!spend(kValue, ec)) return false;
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code& ec) {
    if (!spend(kValue, ec)) return false;
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

bool hex_unit(std::string_view text, std::size_t at, unsigned& unit) noexcept {
  if (at + 4 > text.size()) return false;
  unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    unit <<= 4;
    if (c >= '0' && c <= '9') unit |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') unit |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') unit |= static_cast<unsigned>(c - 'A' + 10);
    else return false;
  }
  return true;
}

}  // namespace json_parse_detail

using json_parse_detail::Handler;

struct JsonParser::Impl {
  explicit Impl(const json::parse_options& options) : parser(options, json::storage_ptr(), stack, sizeof stack) {}
  // The document builder's first stack, so that small documents take nothing from the heap.
  alignas(16) unsigned char stack[1024];
  json::basic_parser<Handler> parser;
};

JsonParser::JsonParser(const json::parse_options& options) : impl_(std::make_unique<Impl>(options)) {
  reset();
}

JsonParser::~JsonParser() = default;

void JsonParser::reset(json::storage_ptr sp) noexcept {
  impl_->parser.reset();
  impl_->parser.handler().number.clear();
  impl_->parser.handler().room = std::numeric_limits<std::size_t>::max();
  impl_->parser.handler().st.reset(std::move(sp));
}

void JsonParser::write(std::string_view text, json::error_code& ec) {
  auto& p = impl_->parser;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) {
    ec = json::error::extra_data;
    p.fail(ec);
  }
}

json::value JsonParser::release() {
  if (!impl_->parser.done()) {
    const json::error_code last = impl_->parser.last_error();
    throw boost::system::system_error(last ? last : json::error_code(json::error::incomplete));
  }
  return impl_->parser.handler().st.release();
}

json::value parse_json(json::string_view text, json::error_code& ec, json::storage_ptr sp,
                       const json::parse_options& options) {
  unsigned char buffer[BOOST_JSON_STACK_BUFFER_SIZE];
  json::basic_parser<Handler> p(options, json::storage_ptr(), buffer, sizeof buffer);
  p.handler().st.reset(std::move(sp));
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return nullptr;
  return p.handler().st.release();
}

json::value parse_json_within(json::string_view text, std::size_t max_bytes, json::error_code& ec, json::storage_ptr sp) {
  unsigned char buffer[BOOST_JSON_STACK_BUFFER_SIZE];
  json::basic_parser<Handler> p(json::parse_options{}, json::storage_ptr(), buffer, sizeof buffer);
  p.handler().st.reset(std::move(sp));
  p.handler().room = max_bytes;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return nullptr;
  return p.handler().st.release();
}

json::value parse_json(json::string_view text, std::error_code& ec, json::storage_ptr sp,
                       const json::parse_options& options) {
  json::error_code jec;
  json::value value = parse_json(text, jec, std::move(sp), options);
  ec = jec;
  return value;
}

json::value parse_json(json::string_view text, json::storage_ptr sp, const json::parse_options& options) {
  json::error_code ec;
  json::value value = parse_json(text, ec, std::move(sp), options);
  if (ec) throw boost::system::system_error(ec);
  return value;
}

std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
  using json_parse_detail::hex_unit;
  std::optional<std::string> out;
  std::size_t copied = 0;  // text before this is in `out` already
  auto replace = [&](std::size_t at) {
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, at - copied));
    out->append("\\ufffd");
    copied = at + 6;
  };
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('\\', i)) {
    unsigned unit = 0;
    if (text[i + 1] != 'u' || !hex_unit(text, i + 2, unit) || unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, an escaped backslash included
      continue;
    }
    unsigned low = 0;
    if (unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        hex_unit(text, i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
      i += 12;  // a pair
      continue;
    }
    replace(i);
    i += 6;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace qorv_core
