// The shape every framed response stream has (event streams today; binary event-stream
// messages, WebSocket messages and gRPC stream messages fit the same shape): frames read in
// order, without suspending when one is already buffered, and a close that drops the connection.
#pragma once

#include <optional>
#include <string_view>

#include "qorv_core/net/errors.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core::net {

// One frame. The views stay valid until the next read from its source.
struct Frame {
  // The frame's name or type ("event:" of an event stream, ":event-type" of a binary message);
  // empty when it has none.
  std::string_view name{};
  std::string_view data{};
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // The next frame; none at the end of the stream. A stream cut before its end throws
  // StreamCutError, a frame past the source's size limits FrameLimitError, a frame that cannot
  // be read StreamDataError.
  virtual Task<std::optional<Frame>> next_frame() = 0;
  // As next_frame() for a frame already buffered, without suspending: true with the frame (none
  // at the end) when the answer needs no read, false when next_frame() must be awaited.
  virtual bool poll_frame(std::optional<Frame>& frame) = 0;
  // Drops the connection; later reads return none.
  virtual void close() = 0;
};

// A line or a frame longer than the stream's limit. Not retried: the same request gets the same
// answer.
class FrameLimitError : public ProtocolError {
  QORV_CORE_ERROR_BODY(FrameLimitError, ProtocolError)
};

// A frame whose data cannot be read: data that is not JSON where JSON is due, a message whose
// checksum does not match. The connection itself is sound; the peer sent something unreadable.
class StreamDataError : public ProtocolError {
  QORV_CORE_ERROR_BODY(StreamDataError, ProtocolError)
};

}  // namespace qorv_core::net
