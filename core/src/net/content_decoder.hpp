// Internal: decodes a response body sent in the gzip or deflate content coding, piece by piece.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorv_core::net::detail {

// The content codings the client asks for, as the Accept-Encoding value.
inline constexpr std::string_view kAcceptedCodings = "gzip, deflate";

class ContentDecoder {
 public:
  enum class Coding { gzip, deflate };

  // The coding a Content-Encoding value names; none for no coding (empty or "identity"). Throws
  // ProtocolError naming a coding other than gzip (x-gzip) and deflate, or more than one coding.
  static std::optional<Coding> coding_of(std::string_view content_encoding, const std::string& url_text);

  ContentDecoder(Coding coding, std::string url_text);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Adds encoded bytes.
  void feed(std::string_view bytes);
  // Decoded bytes, at most `max_bytes`; empty when the bytes fed so far give no more. Throws
  // ProtocolError on corrupt data.
  std::string take(std::size_t max_bytes);
  // The encoded body ended: throws ProtocolError when its compressed data had not ended.
  void finish() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_core::net::detail
