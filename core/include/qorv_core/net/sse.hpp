// Server-sent events: a byte-level parser and a reader over a streamed HTTP body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/net/http.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core::net {

struct SseEvent {
  std::string event;  // empty when the event had no "event:" field
  std::string data;   // data lines joined with "\n"
  std::string id;     // last event id seen so far
  std::optional<std::int64_t> retry;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// Splits lines on LF, CRLF and CR (also across feeds) and dispatches an event at each blank line.
class SseParser {
 public:
  void feed(std::string_view bytes, std::vector<SseEvent>& out);
  // True when no partial line or undispatched field is pending.
  bool at_boundary() const noexcept;

 private:
  void line(std::string_view text, std::vector<SseEvent>& out);

  std::string line_;
  bool skip_lf_ = false;
  bool started_ = false;
  bool pending_ = false;
  bool has_data_ = false;
  std::string event_;
  std::string data_;
  std::string last_id_;
  std::optional<std::int64_t> retry_;
};

// Reads events from a streamed response until "[DONE]" or the end of the body.
class SseReader {
 public:
  explicit SseReader(HttpStream stream);

  // The next event; none after "[DONE]" or a clean end. Throws StreamCutError when the body
  // is cut or ends inside an event.
  Task<std::optional<SseEvent>> next();
  bool done_received() const noexcept { return done_; }
  HttpStream& stream() noexcept { return stream_; }

 private:
  HttpStream stream_;
  SseParser parser_;
  std::vector<SseEvent> queue_;
  std::size_t head_ = 0;
  bool done_ = false;
  bool ended_ = false;
};

}  // namespace qorv_core::net
