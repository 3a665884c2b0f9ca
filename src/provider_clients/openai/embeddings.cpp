/*
 * Requests embeddings and picks the vectors out of the reply text while it is being parsed. The
 * free create_embeddings builds the request object and hands it to the client method, which sends
 * it and passes the body to parse_embeddings. There a Boost.JSON basic_parser drives ReplyHandler,
 * whose callbacks use the nesting depth and the current key to tell where a value stands. Number
 * lists are appended to the newest vector, and texts go through decode_float32_base64. A fault
 * stops the parser and comes back as text, which the client method turns into a
 * response-validation error.
 */
#include "provider_clients/openai/embeddings.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_parse.hpp"
#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::provider_clients::openai {

namespace json = boost::json;

namespace embeddings_detail {

// Maps a byte to its 6-bit base64 value ('B' to 1, '/' to 63) and a byte outside the alphabet to
// -1. '=' is also -1, so a padding mark out of place fails the decoder's sign check.
constexpr std::array<std::int8_t, 256> kDecodeTable = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Assembling the value with shifts makes the result independent of the host's byte order and of
// p's alignment: bytes 00 00 80 3F give 0x3F800000, which is 1.0.
float load_float32_le(const unsigned char* p) {
  std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                       std::uint32_t(p[3]) << 24;
  return std::bit_cast<float>(bits);
}

}  // namespace embeddings_detail

// Decodes groups of four characters into three bytes, then each four bytes into one value.
// "AACAPw==" has 8 characters and 2 padding marks, so byte_count is 6 - 2 = 4 and out becomes
// {1.0}. The false returns all come before out is resized, so a refused text leaves out as it was.
bool decode_float32_base64(std::string_view text, schema::Vector& out) {
  using embeddings_detail::kDecodeTable;
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  // A non-empty text has at least four characters by now, so reading the last two stays in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t byte_count = text.size() / 4 * 3 - padding;
  if (byte_count % 4 != 0) return false;
  // Bytes first (a reused buffer), then one widening pass.
  thread_local std::string bytes;
  // Sized for whole groups rather than byte_count, because the loop writes three bytes even for a
  // padded last group.
  bytes.resize(text.size() / 4 * 3);
  auto* o = reinterpret_cast<unsigned char*>(bytes.data());
  const auto* c = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  for (std::size_t g = 0; g < groups; ++g, c += 4, o += 3) {
    const bool padded_group = g + 1 == groups && padding > 0;
    const int a = kDecodeTable[c[0]], b = kDecodeTable[c[1]];
    const int d2 = padded_group && padding == 2 ? 0 : kDecodeTable[c[2]];
    const int d3 = padded_group ? 0 : kDecodeTable[c[3]];
    // A -1 from the table keeps its sign bit through the OR, so one test covers all four
    // characters.
    if ((a | b | d2 | d3) < 0) return false;
    const std::uint32_t n = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(d2) << 6 | std::uint32_t(d3);
    o[0] = static_cast<unsigned char>(n >> 16);
    o[1] = static_cast<unsigned char>(n >> 8);
    o[2] = static_cast<unsigned char>(n);
  }
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  out.resize(byte_count / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = embeddings_detail::load_float32_le(in + 4 * i);
  return true;
}

namespace embeddings_detail {

// Reads an embeddings reply as it is parsed: containers are counted, and only the values of
// "embedding" members of the items of the top-level "data" list are kept.
class ReplyHandler {
 public:
  using error_code = boost::system::error_code;

  // basic_parser takes its size limits from the handler; the largest size_t sets no practical
  // bound.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<schema::Vector> vectors;
  std::string_view fault;  // set when the body parses but has another shape

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code& ec) {
    // Reached by valid JSON without a top-level "data" list, such as {} or a bare number.
    if (!saw_data_) return fail(ec, "\"data\" is not a list");
    return true;
  }
  bool on_object_begin(error_code& ec) {
    // Each item gets its vector before its members are read, so vectors follow the list order and
    // vectors.back() belongs to the open item. The two flags start afresh with it.
    if (depth_ == 2 && in_data_) {
      vectors.emplace_back();
      has_embedding_ = embedding_key_seen_ = false;
    } else if (!value_begins(ec)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code& ec) {
    --depth_;
    // depth_ is already lowered here, so 2 means that the object just closed was an item of the
    // list.
    if (depth_ == 2 && in_data_ && !has_embedding_) return fail(ec, "a \"data\" item has no \"embedding\"");
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (depth_ == 1 && key_ == "data" && key_depth_ == 1) {
      in_data_ = saw_data_ = true;
    } else if (in_embedding_key()) {
      // Set at the opening bracket, so an empty list still counts as an embedding.
      in_numbers_ = has_embedding_ = true;
      // Vectors of one reply share their dimension: the previous one sizes the next.
      vectors.back().reserve(dimension_hint_);
    } else if (!value_begins(ec)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    if (depth_ == 1) in_data_ = false;
    // A list nested among the numbers is refused when it opens, so the one closing here is the
    // embedding itself.
    if (depth_ == 3 && in_numbers_) {
      in_numbers_ = false;
      schema::Vector& done = vectors.back();
      if (done.capacity() > done.size()) done.shrink_to_fit();
      dimension_hint_ = done.size();
    }
    return true;
  }
  bool on_key_part(std::string_view part, std::size_t, error_code&) {
    key_parts_.append(part);
    return true;
  }
  bool on_key(std::string_view part, std::size_t, error_code& ec) {
    // The parser may deliver a key in pieces; the earlier ones wait in key_parts_ and are joined
    // with the last one here.
    if (key_parts_.empty()) {
      key_.assign(part);
    } else {
      key_parts_.append(part);
      key_.swap(key_parts_);
      key_parts_.clear();
    }
    key_depth_ = depth_;
    // A repeated member would make the reading depend on which copy counts.
    if (depth_ == 1 && key_ == "data") {
      if (data_key_seen_) return fail(ec, "\"data\" is given twice");
      data_key_seen_ = true;
    } else if (depth_ == 3 && in_data_ && key_ == "embedding") {
      // This also keeps a second number list from being appended to the first in the same vector.
      if (embedding_key_seen_) return fail(ec, "an \"embedding\" is given twice");
      embedding_key_seen_ = true;
    }
    return true;
  }
  bool on_string_part(std::string_view part, std::size_t, error_code& ec) {
    if (!in_embedding_key()) return value_begins(ec);
    text_.append(part);
    return true;
  }
  bool on_string(std::string_view part, std::size_t, error_code& ec) {
    if (!in_embedding_key()) return value_begins(ec);
    std::string_view whole = part;
    // A text that arrives in one piece is decoded where it lies; only a split one is joined in
    // text_ first.
    if (!text_.empty()) {
      text_.append(part);
      whole = text_;
    }
    has_embedding_ = true;
    const bool ok = decode_float32_base64(whole, vectors.back());
    text_.clear();
    key_.clear();
    if (!ok) return fail(ec, "an \"embedding\" text is not base64 of float32 values");
    return true;
  }
  // The body is parsed in one piece, so a number's text comes whole with its value.
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t v, std::string_view, error_code& ec) { return number(static_cast<double>(v), ec); }
  bool on_uint64(std::uint64_t v, std::string_view, error_code& ec) { return number(static_cast<double>(v), ec); }
  bool on_double(double v, std::string_view text, error_code& ec) {
    return number(qorv_core::exact_double(v, text), ec);
  }
  bool on_bool(bool, error_code& ec) { return value_begins(ec); }
  bool on_null(error_code& ec) { return value_begins(ec); }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  bool fail(error_code& ec, std::string_view why) {
    // The first reason is kept. The error code stops the parser but looks like that of broken
    // JSON, so fault is what tells the two apart.
    if (fault.empty()) fault = why;
    ec = boost::json::error::syntax;
    return false;
  }
  // The value of the current key at this depth is an "embedding" of a "data" item.
  bool in_embedding_key() const { return in_data_ && depth_ == 3 && key_depth_ == 3 && key_ == "embedding"; }
  // A value other than the ones this handler reads: refused where those belong.
  bool value_begins(error_code& ec) {
    if (depth_ == 1 && key_depth_ == 1 && key_ == "data") return fail(ec, "\"data\" is not a list");
    if (in_data_ && depth_ == 2) return fail(ec, "a \"data\" item is not an object");
    if (in_embedding_key()) return fail(ec, "an \"embedding\" is neither a list of numbers nor a base64 text");
    if (in_numbers_ && depth_ == 4) return fail(ec, "an \"embedding\" holds a value that is not a number");
    return true;
  }
  bool number(double v, error_code& ec) {
    // Numbers elsewhere, such as an item's "index", go on to value_begins, which ignores them
    // unless they stand where a list, object or embedding belongs.
    if (in_numbers_ && depth_ == 4) {
      vectors.back().push_back(v);
      return true;
    }
    return value_begins(ec);
  }

  // Containers open around the current position: 1 inside the root object, 2 inside the "data"
  // list, 3 inside an item, 4 inside its numbers. Begin callbacks test it before raising it and
  // end callbacks after lowering it, so both see the enclosing container's depth.
  std::size_t depth_ = 0;
  std::string key_;
  std::string key_parts_;
  // Depth at which key_ was read. In [{"data":1},[]] the inner list opens at depth 1 while key_ is
  // still "data"; only the key depth of 2 keeps it from passing for the top-level list.
  std::size_t key_depth_ = 0;
  std::string text_;
  bool in_data_ = false;
  bool saw_data_ = false;
  bool in_numbers_ = false;
  bool has_embedding_ = false;
  // Zero until the first number list closes, so the first reserve has no effect.
  std::size_t dimension_hint_ = 0;
  bool data_key_seen_ = false;
  bool embedding_key_seen_ = false;
};

}  // namespace embeddings_detail

// On success fault is left untouched, and the caller tells the outcomes apart by it, so it must be
// passed in empty.
std::vector<schema::Vector> parse_embeddings(std::string_view body, std::string& fault) {
  boost::json::basic_parser<embeddings_detail::ReplyHandler> parser{boost::json::parse_options{}};
  boost::system::error_code ec;
  // The false says that no more input follows. A cut-off body and text after the end of the value
  // are both turned into errors below.
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec && !parser.done()) ec = boost::json::error::incomplete;
  if (!ec && used != body.size()) ec = boost::json::error::extra_data;
  if (ec) {
    fault = parser.handler().fault.empty() ? std::string("the body is not JSON") : std::string(parser.handler().fault);
    return {};
  }
  return std::move(parser.handler().vectors);
}

qorv_core::Task<std::vector<schema::Vector>> OpenAIClient::create_embeddings(json::object params) {
  qorv_core::net::HttpResponse response = co_await api_.send(api_.prepare("POST", "/embeddings", &params));
  std::string fault;
  std::vector<schema::Vector> vectors = parse_embeddings(response.body, fault);
  if (!fault.empty())
    throw make_response_validation_error(response.status, response.headers,
                                         fmt::format("The embeddings reply is malformed: {}.", fault));
  co_return vectors;
}

// client and options are held by reference in the coroutine, so both must stay alive while it
// runs.
qorv_core::Task<std::vector<schema::Vector>> create_embeddings(OpenAIClient& client, json::array input,
                                                               std::string model, const json::object& options) {
  // Without this check the copy loop below would overwrite the input or model just stored.
  for (std::string_view reserved : {"input", "model"})
    if (options.contains(reserved))
      throw qorv_core::TypeError(fmt::format("embeddings.create() got multiple values for keyword argument {}",
                                             qorv_core::pyrepr::quote(reserved)));
  json::object params;
  params.reserve(options.size() + 2);
  params["input"] = std::move(input);
  params["model"] = std::move(model);
  for (const auto& entry : options) params[entry.key()] = entry.value();
  co_return co_await client.create_embeddings(std::move(params));
}

}  // namespace qorv_zavodizod::provider_clients::openai
