// The AWS binary event-stream framing: messages of a prelude (total length, headers length, prelude
// CRC32), typed headers, a payload and a message CRC32, decoded incrementally from a response body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/net/frames.hpp"
#include "qorv_core/net/http.hpp"

namespace qorv_zavodizod::provider_clients::aws {

enum class HeaderType : std::uint8_t {
  bool_true = 0,
  bool_false = 1,
  byte = 2,
  int16 = 3,
  int32 = 4,
  int64 = 5,
  bytes = 6,
  string = 7,
  timestamp = 8,
  uuid = 9,
};

struct EventHeader {
  std::string name;
  HeaderType type = HeaderType::string;
  // Integer, timestamp (ms since the epoch) and boolean (1/0) values.
  std::int64_t integer = 0;
  // Byte-array, string and UUID (16 bytes) values.
  std::string bytes;

  static EventHeader text(std::string name, std::string value) {
    return {std::move(name), HeaderType::string, 0, std::move(value)};
  }
};

struct EventMessage {
  std::vector<EventHeader> headers;
  std::string payload;

  const EventHeader* header(std::string_view name) const;
  // A string header's value; empty when absent or of another type.
  std::string_view text(std::string_view name) const;
};

// Malformed framing: a bad checksum, a length that does not add up, an unknown header type.
class EventStreamError : public qorv_core::net::ProtocolError {
  QORV_CORE_ERROR_BODY(EventStreamError, qorv_core::net::ProtocolError)
};

// IEEE CRC-32 (the zlib one), continuing from `crc`.
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0);

// One encoded message.
std::string encode_event_message(const EventMessage& message);
// An encoded message of `message_type` ("event" or "exception") whose ":event-type" (or
// ":exception-type") is `type`, with a JSON payload.
std::string encode_json_message(std::string_view message_type, std::string_view type, std::string payload);

// Reads messages out of bytes fed in pieces of any size.
class EventStreamDecoder {
 public:
  // Largest message accepted; a longer prelude throws qorv_core::net::FrameLimitError.
  static constexpr std::size_t DEFAULT_MAX_MESSAGE_BYTES = 8 * 1024 * 1024;

  explicit EventStreamDecoder(std::size_t max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES)
      : max_message_bytes_(max_message_bytes) {}

  void feed(std::string_view bytes);
  // As feed(); the piece is taken over without a copy when nothing is buffered.
  void feed(std::string&& bytes);
  // Releases the bytes of the messages already returned, so that a decoder waiting for more holds
  // only the incomplete message's bytes.
  void compact();
  // The next complete message, none until more bytes arrive. Throws EventStreamError for a
  // corrupt message and FrameLimitError for one past the limit.
  std::optional<EventMessage> next();
  // As next(), into `message` (its storage reused); false, with `message` untouched, until a whole
  // message is buffered.
  bool next_into(EventMessage& message);
  // True while bytes of an incomplete message are held.
  bool partial() const noexcept { return offset_ < buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  std::size_t max_message_bytes_;
};

// The messages of a streamed response body as frames: name ":event-type", data the payload.
// Messages whose ":message-type" is not "event" go to `on_other` first (which may throw).
class EventStreamSource : public qorv_core::net::FrameSource {
 public:
  using OtherHandler = std::function<void(const EventMessage&)>;

  EventStreamSource() = default;
  EventStreamSource(qorv_core::net::HttpStream stream, OtherHandler on_other);

  qorv_core::Task<std::optional<qorv_core::net::Frame>> next_frame() override;
  bool poll_frame(std::optional<qorv_core::net::Frame>& frame) override;
  void close() override;
  // The message of the last frame returned.
  const EventMessage& message() const noexcept { return current_; }

 private:
  bool take(std::optional<qorv_core::net::Frame>& frame);

  qorv_core::net::HttpStream stream_;
  OtherHandler on_other_;
  EventStreamDecoder decoder_;
  EventMessage current_;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace qorv_zavodizod::provider_clients::aws
