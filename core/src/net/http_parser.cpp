/*
 * Turns the raw bytes of one HTTP response into status, headers and body, however the reads happen
 * to split them. Construction sets up a Beast parser, feed() pushes each read through it and
 * throws on malformed or oversized input, and feed_eof() decides what a closed connection means
 * for the message. Interim 1xx responses other than 101 are swallowed on the way, each followed by
 * a fresh parser, while the counts and flags in Impl carry on across them.
 */
#include "qorv_core/net/http_parser.hpp"

#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "qorv_core/net/errors.hpp"

namespace qorv_core::net {

namespace http = boost::beast::http;

struct HttpResponseParser::Impl {
  HttpParserLimits limits;
  bool head = false;
  std::optional<http::response_parser<http::string_body>> parser;
  std::string pending;  // bytes not yet consumed by the parser
  std::size_t received = 0;
  std::size_t interim = 0;
  bool extra_bytes = false;

  void reset() {
    parser.emplace();
    // Beast takes a 32-bit header limit, so the value is capped first; a plain cast would turn
    // 4294967296 into 0.
    parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
    parser->body_limit(limits.max_body_bytes);
    // Eager parsing lets one put() go on from the header into the body instead of stopping after
    // each element.
    parser->eager(true);
    // The answer to a HEAD request may announce a Content-Length but carries no body, so the
    // parser must not wait for one.
    if (head) parser->skip(true);
  }
};

HttpResponseParser::HttpResponseParser(HttpParserLimits limits, bool head_request) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->head = head_request;
  // reset() reads the limits and the HEAD flag, so both are stored before it runs.
  impl_->reset();
}

HttpResponseParser::~HttpResponseParser() = default;
// A moved-from object has no Impl left, so it may only be destroyed or assigned to.
HttpResponseParser::HttpResponseParser(HttpResponseParser&&) noexcept = default;
HttpResponseParser& HttpResponseParser::operator=(HttpResponseParser&&) noexcept = default;

void HttpResponseParser::feed(std::string_view bytes) {
  auto& d = *impl_;
  d.received += bytes.size();
  if (d.parser->is_done()) {
    if (!bytes.empty()) d.extra_bytes = true;
    return;
  }
  // Bytes are parsed where they lie; only what the parser leaves (a partial header or chunk line)
  // is kept for the next read.
  std::string_view input = bytes;
  if (!d.pending.empty()) {
    d.pending.append(bytes);
    // From here input may view pending, so pending must stay unchanged while the loop runs.
    input = d.pending;
  }
  std::size_t pos = 0;
  while (pos < input.size()) {
    boost::beast::error_code ec;
    std::size_t n = d.parser->put(boost::asio::buffer(input.data() + pos, input.size() - pos), ec);
    pos += n;
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) {
      d.pending.clear();
      throw ResponseTooLargeError(d.limits.max_body_bytes, "The response body is more than " +
                                                                std::to_string(d.limits.max_body_bytes) +
                                                                " bytes, the limit.");
    }
    if (ec) {
      d.pending.clear();
      throw ProtocolError("Invalid HTTP response: " + ec.message() + ".");
    }
    if (d.parser->is_done()) {
      int status = static_cast<int>(d.parser->get().result_int());
      // An interim response ends with its header, and the final one may follow in the same read,
      // so the loop goes on at pos with a new parser.
      if (status >= 100 && status < 200 && status != 101) {
        // The count lives outside the parser, so reset() keeps it; with a limit of 5 the sixth
        // interim response throws.
        if (++d.interim > d.limits.max_interim_responses) {
          d.pending.clear();
          throw ProtocolError("Too many interim (1xx) responses.");
        }
        d.reset();
        continue;
      }
      if (pos < input.size()) d.extra_bytes = true;
      break;
    }
    if (n == 0) break;
  }
  // The rest is copied into a new string before pending is replaced, because input may point into
  // pending itself.
  if (pos == input.size())
    std::string().swap(d.pending);
  else
    d.pending = std::string(input.substr(pos));
}

void HttpResponseParser::feed_eof() {
  auto& d = *impl_;
  if (d.parser->is_done()) return;
  if (d.received == 0) throw ConnectionError("The server closed the connection without sending a response.");
  // put_eof() needs a parser that has taken some input. After an interim response the new parser
  // has none although received is above 0, so a close at that point is reported here.
  if (!d.parser->got_some()) throw ProtocolError("The connection closed inside the response header.");
  boost::beast::error_code ec;
  // A body with neither a length nor chunking ends with the connection, so this completes it; one
  // cut short of its announced length gives an error.
  d.parser->put_eof(ec);
  if (!ec) return;
  if (!d.parser->is_header_done()) throw ProtocolError("The connection closed inside the response header.");
  throw StreamCutError("The connection closed before the response body was complete.");
}

bool HttpResponseParser::header_done() const noexcept { return impl_->parser->is_header_done(); }
bool HttpResponseParser::done() const noexcept { return impl_->parser->is_done(); }
bool HttpResponseParser::keep_alive() const noexcept {
  // The parser's own reading of the Connection header and version, which outlives the fields.
  return impl_->parser->is_done() && !impl_->extra_bytes && impl_->parser->keep_alive() &&
         impl_->parser->get().result_int() != 101;
}
std::size_t HttpResponseParser::bytes_received() const noexcept { return impl_->received; }

int HttpResponseParser::status() const { return static_cast<int>(impl_->parser->get().result_int()); }
std::string HttpResponseParser::reason() const { return std::string(impl_->parser->get().reason()); }

Headers HttpResponseParser::headers() const {
  Headers h;
  for (const auto& field : impl_->parser->get()) h.add(std::string(field.name_string()), std::string(field.value()));
  return h;
}

void HttpResponseParser::drop_header_fields() noexcept { impl_->parser->get().clear(); }

std::string HttpResponseParser::take_body() {
  std::string out;
  // Swapping avoids a copy and leaves the parser's body empty, so a second call returns nothing
  // new.
  out.swap(impl_->parser->get().body());
  return out;
}

}  // namespace qorv_core::net
