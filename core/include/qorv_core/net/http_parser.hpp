// Incremental HTTP/1.1 response parser fed with raw bytes from the connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "qorv_core/net/headers.hpp"

namespace qorv_core::net {

struct HttpParserLimits {
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 256 * 1024 * 1024;
  std::size_t max_interim_responses = 10;
};

class HttpResponseParser {
 public:
  explicit HttpResponseParser(HttpParserLimits limits = {}, bool head_request = false);
  ~HttpResponseParser();
  HttpResponseParser(HttpResponseParser&&) noexcept;
  HttpResponseParser& operator=(HttpResponseParser&&) noexcept;

  // Parses as much as the bytes allow (1xx interim responses are skipped, up to the limit).
  // Throws ProtocolError on malformed input or exceeded limits (ResponseTooLargeError past the body limit).
  void feed(std::string_view bytes);
  // The peer closed the connection. Throws ConnectionError when no response began,
  // ProtocolError on a partial header and StreamCutError on a partial body.
  void feed_eof();

  bool header_done() const noexcept;
  bool done() const noexcept;
  // True when the connection may carry another request after this response.
  bool keep_alive() const noexcept;
  std::size_t bytes_received() const noexcept;

  int status() const;
  std::string reason() const;
  Headers headers() const;
  // Frees the header fields once taken through headers(), which is empty afterwards; status(),
  // reason(), keep_alive() and the body's parsing do not depend on them.
  void drop_header_fields() noexcept;

  // Body bytes parsed since the last call.
  std::string take_body();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_core::net
