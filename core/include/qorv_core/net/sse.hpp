// Server-sent events: the one scanner of the format, a byte-level parser over it, and the frame
// stream over a streamed HTTP body that every provider client reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "qorv_core/net/frames.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core::net {

// Longest line, and longest data of one frame (all its data lines), an event stream may send.
inline constexpr std::size_t DEFAULT_MAX_SSE_LINE_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t DEFAULT_MAX_SSE_FRAME_BYTES = 16 * 1024 * 1024;

struct SseEvent {
  std::string event;  // empty when the event had no "event:" field
  std::string data;   // data lines joined with "\n"
  std::string id;     // last event id seen so far
  std::optional<std::int64_t> retry;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// Splits bytes into lines (LF, CRLF and CR, also across appends) and lines into frames, one per
// blank line after data. Each byte is looked at once, however the bytes arrive: a partial line is
// not scanned again when more of it comes. Lines and frame data past their limits throw
// FrameLimitError.
class SseScanner {
 public:
  explicit SseScanner(std::size_t max_line_bytes = DEFAULT_MAX_SSE_LINE_BYTES,
                      std::size_t max_frame_bytes = DEFAULT_MAX_SSE_FRAME_BYTES);

  // Adds body bytes; a chunk is taken over without a copy when nothing is buffered, and past the
  // end of its first line when a partial line is (only that line's bytes are copied).
  void append(std::string&& chunk);
  void append(std::string_view bytes);
  // Reads the buffered complete lines up to the next frame: true with a frame (read it through
  // data() or data_view(), event(), id(), retry() until the next call), false when more bytes are
  // needed.
  bool next();
  // The body ended: handles an unterminated last line as a line. True when data is left that no
  // blank line dispatched (then data() holds it).
  bool finish();

  // The frame's data. data_view() is valid until the next call of next(), append() or finish();
  // data() copies it into a string of the scanner's own when it still lies in the bytes buffered.
  std::string_view data_view() const noexcept { return data_view_; }
  const std::string& data() const {
    if (data_in_buf_) own_data();
    return data_;
  }
  const std::string& event() const noexcept { return frame_event_; }
  const std::string& id() const noexcept { return last_id_; }
  std::optional<std::int64_t> retry() const noexcept { return frame_retry_; }
  // True when no partial line or undispatched field is pending.
  bool at_boundary() const noexcept { return pos_ == buf_.size() && next_.empty() && !pending_; }
  // True once a line was neither blank, a comment nor a known field ("data", "event", "id", "retry").
  bool saw_foreign_line() const noexcept { return foreign_; }

 private:
  // Where a byte was found last, so that a search never goes over the same bytes twice.
  struct Finder {
    std::size_t at = std::string::npos;
    std::size_t clear = 0;  // no such byte in [search start, clear)
    std::size_t find(const std::string& s, std::size_t from, std::size_t limit, char c) noexcept;
  };

  // Handles one line; true when it completed a frame.
  bool line(std::string_view text);
  // Moves a frame's data that lies in buf_ into data_.
  void own_data() const;
  void compact();
  // Appends what is left of next_ to buf_.
  void fold_next();
  [[noreturn]] void line_too_long() const;

  std::size_t max_line_;
  std::size_t max_frame_;
  std::string buf_;
  std::size_t pos_ = 0;
  // Bytes that follow buf_, read from next_pos_ once buf_ is used up; buf_ then ends with a line end.
  std::string next_;
  std::size_t next_pos_ = 0;
  Finder lf_;
  Finder cr_;
  bool skip_lf_ = false;
  bool started_ = false;
  bool pending_ = false;
  bool has_data_ = false;
  bool foreign_ = false;
  // A frame of one data line has its data in buf_; one of several lines has it joined in data_.
  mutable std::string data_;
  mutable std::string_view data_view_;
  mutable bool data_in_buf_ = false;
  std::string event_;
  std::string frame_event_;
  std::string last_id_;
  std::optional<std::int64_t> retry_;
  std::optional<std::int64_t> frame_retry_;
};

// The scanner fed whole byte strings: every dispatched event, the end marker included.
class SseParser {
 public:
  explicit SseParser(std::size_t max_line_bytes = DEFAULT_MAX_SSE_LINE_BYTES,
                     std::size_t max_frame_bytes = DEFAULT_MAX_SSE_FRAME_BYTES)
      : scanner_(max_line_bytes, max_frame_bytes) {}

  void feed(std::string_view bytes, std::vector<SseEvent>& out);
  // True when no partial line or undispatched field is pending.
  bool at_boundary() const noexcept { return scanner_.at_boundary(); }

 private:
  SseScanner scanner_;
};

struct SseOptions {
  // The data of the frame that ends the stream ("[DONE]"), matched exactly; none: the stream ends
  // with the body.
  std::optional<std::string> end_marker{};
  // A body that ends before the end marker throws StreamCutError.
  bool require_end_marker = false;
  std::size_t max_line_bytes = DEFAULT_MAX_SSE_LINE_BYTES;
  std::size_t max_frame_bytes = DEFAULT_MAX_SSE_FRAME_BYTES;
  // The error thrown when the body ends without a frame after lines that are no event-stream
  // fields (a JSON or text body); none: such a body ends as an empty stream.
  std::function<std::exception_ptr()> not_an_event_stream{};
};

// The frames of a streamed event-stream response, read in order: as text, or parsed as JSON into
// owned memory or into an arena the stream reuses. Read it on the io_context that opened it.
class SseStream : public FrameSource {
 public:
  // An empty, ended stream.
  SseStream();
  explicit SseStream(HttpStream stream, SseOptions options = {});
  SseStream(SseStream&&) noexcept;
  SseStream& operator=(SseStream&&) noexcept;
  ~SseStream() override;

  // The next frame's data as JSON; none at the end. After the end marker the rest of the body is
  // read, so the connection can be reused. A body cut inside a frame (or before a required end
  // marker) throws StreamCutError, a frame whose data is not JSON StreamDataError, a line or frame
  // past the limits FrameLimitError. Transport failures while reading pass unchanged.
  Task<std::optional<boost::json::value>> next();
  // As next(), but the frame is parsed into memory the stream reuses: the value stays valid only
  // until the next read or the end of the stream. Null at the end. Copy what must be kept into
  // memory of its own: json::value(*v, json::storage_ptr()) (a plain copy shares the stream's).
  Task<const boost::json::value*> next_borrowed();
  // As next_borrowed() for a frame already buffered, without suspending: true with the frame (null
  // at the end) when the answer needs no read, false when next_borrowed() must be awaited.
  bool poll_borrowed(const boost::json::value*& frame);
  // As next_borrowed() and poll_borrowed(), but the frame's data text is returned unparsed; it
  // stays valid until the next read. parse_data() then parses it as next_borrowed() would have.
  Task<std::optional<std::string_view>> next_data();
  bool poll_data(std::optional<std::string_view>& data);
  const boost::json::value& parse_data();

  // The "event:" name of the frame last returned (empty when it had none), the last event id and
  // the frame's "retry:" value.
  const std::string& event() const noexcept;
  const std::string& id() const noexcept;
  std::optional<std::int64_t> retry() const noexcept;
  const Headers& headers() const;
  int status() const;
  // Frames returned so far.
  std::size_t count() const noexcept;
  bool end_marker_seen() const noexcept;

  Task<std::optional<Frame>> next_frame() override;
  bool poll_frame(std::optional<Frame>& frame) override;
  // Drops the connection; later reads return none.
  void close() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads events from a streamed response until "[DONE]" or the end of the body.
class SseReader {
 public:
  explicit SseReader(HttpStream stream, SseOptions options = {.end_marker = "[DONE]"});

  // The next event; none after "[DONE]" or a clean end. Throws StreamCutError when the body
  // is cut or ends inside an event.
  Task<std::optional<SseEvent>> next();
  bool done_received() const noexcept { return stream_.end_marker_seen(); }

 private:
  SseStream stream_;
};

}  // namespace qorv_core::net
