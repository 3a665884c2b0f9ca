#include "qorv_core/net/sse.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/json/monotonic_resource.hpp>

#include "qorv_core/json_parse.hpp"
#include "qorv_core/net/errors.hpp"

namespace qorv_core::net {

namespace json = boost::json;

QORV_CORE_ERROR_INFO(FrameLimitError, ProtocolError, "FrameLimitError", std::nullopt,
                     std::string("The stream sent a frame larger than its limit."),
                     RecoveryInfo{{"retryable", false}})
QORV_CORE_ERROR_INFO(StreamDataError, ProtocolError, "StreamDataError", std::nullopt,
                     std::string("The stream sent a frame whose data cannot be read."), RecoveryInfo{})

// ---- scanner -------------------------------------------------------------------------------

std::size_t SseScanner::Finder::find(const std::string& s, std::size_t from, std::size_t limit, char c) noexcept {
  // The byte found last is still the first one at or after `from`.
  if (at != std::string::npos && at >= from) return at < limit ? at : std::string::npos;
  const std::size_t start = std::max(from, clear);
  if (start >= limit) return std::string::npos;
  const void* p = std::memchr(s.data() + start, c, limit - start);
  if (p == nullptr) {
    at = std::string::npos;
    clear = limit;
    return std::string::npos;
  }
  at = static_cast<std::size_t>(static_cast<const char*>(p) - s.data());
  clear = at;
  return at;
}

SseScanner::SseScanner(std::size_t max_line_bytes, std::size_t max_frame_bytes)
    : max_line_(max_line_bytes), max_frame_(max_frame_bytes) {}

void SseScanner::append(std::string&& chunk) {
  if (chunk.empty()) return;
  if (data_in_buf_) own_data();
  std::size_t from = 0;
  if (skip_lf_) {
    skip_lf_ = false;
    if (chunk.front() == '\n') from = 1;
  }
  if (buf_.empty() && from == 0) {
    buf_.swap(chunk);
    return;
  }
  fold_next();
  // A long chunk after a partial line: the line is completed from the chunk's first line end and
  // the rest of the chunk is read where it is.
  static constexpr std::size_t kMinKeptBytes = 256;
  if (chunk.size() - from > kMinKeptBytes) {
    const char* begin = chunk.data() + from;
    std::size_t n = chunk.size() - from;
    if (const void* lf = std::memchr(begin, '\n', n)) n = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
    const void* cr = std::memchr(begin, '\r', n);
    const std::size_t eol = from + (cr != nullptr ? static_cast<std::size_t>(static_cast<const char*>(cr) - begin) : n);
    if (eol < chunk.size() && chunk.size() - (eol + 1) >= kMinKeptBytes) {
      buf_.append(chunk, from, eol + 1 - from);
      next_ = std::move(chunk);
      next_pos_ = eol + 1;
      return;
    }
  }
  buf_.append(chunk, from);
}

void SseScanner::fold_next() {
  if (next_.empty()) return;
  buf_.append(next_, next_pos_);
  std::string().swap(next_);
  next_pos_ = 0;
}

void SseScanner::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (data_in_buf_) own_data();
  if (skip_lf_) {
    skip_lf_ = false;
    if (bytes.front() == '\n') bytes.remove_prefix(1);
  }
  fold_next();
  buf_.append(bytes);
}

void SseScanner::line_too_long() const {
  throw FrameLimitError("The event stream sent a line longer than " + std::to_string(max_line_) + " bytes.");
}

bool SseScanner::next() {
  std::size_t size = buf_.size();
  for (;;) {
    if (pos_ == size && !next_.empty()) {
      // buf_ is used up: read on in the chunk kept whole. A frame's data in buf_ moves first.
      if (data_in_buf_) {
        if (has_data_) {
          own_data();
        } else {
          data_view_ = {};
          data_in_buf_ = false;
        }
      }
      buf_.swap(next_);
      std::string().swap(next_);
      pos_ = next_pos_;
      next_pos_ = 0;
      lf_ = {};
      cr_ = {};
      size = buf_.size();
      if (skip_lf_ && pos_ < size) {
        skip_lf_ = false;
        if (buf_[pos_] == '\n') ++pos_;
      }
    }
    if (pos_ >= size) break;
    const std::size_t lf = lf_.find(buf_, pos_, size, '\n');
    const std::size_t cr = cr_.find(buf_, pos_, lf == std::string::npos ? size : lf, '\r');
    const std::size_t eol = cr != std::string::npos ? cr : lf;
    if (eol == std::string::npos) break;
    if (eol - pos_ > max_line_) line_too_long();
    std::string_view text(buf_.data() + pos_, eol - pos_);
    pos_ = eol + 1;
    if (buf_[eol] == '\r') {
      if (pos_ < size) {
        if (buf_[pos_] == '\n') ++pos_;
      } else {
        skip_lf_ = true;
      }
    }
    if (line(text)) return true;
  }
  if (size - pos_ > max_line_) line_too_long();
  compact();
  return false;
}

// A used-up body piece is released and a partial line moved to a string of its own, so that a
// waiting stream holds no more than that line.
void SseScanner::compact() {
  // The last frame's data is done with once more bytes are needed; a frame still collecting
  // data lines keeps it.
  if (has_data_) {
    if (data_in_buf_) own_data();
  } else {
    std::string().swap(data_);
    data_view_ = {};
    data_in_buf_ = false;
  }
  if (pos_ == buf_.size()) {
    std::string().swap(buf_);
    lf_ = {};
    cr_ = {};
  } else if (pos_ > 0) {
    buf_ = buf_.substr(pos_);
    // Nothing was found in the partial line: only how far it was searched carries over.
    lf_ = {std::string::npos, lf_.clear > pos_ ? lf_.clear - pos_ : 0};
    cr_ = {std::string::npos, cr_.clear > pos_ ? cr_.clear - pos_ : 0};
  }
  pos_ = 0;
}

bool SseScanner::finish() {
  fold_next();
  if (pos_ < buf_.size()) {
    const std::string_view last(buf_.data() + pos_, buf_.size() - pos_);
    pos_ = buf_.size();
    line(last);
    if (data_in_buf_) own_data();
    std::string().swap(buf_);
    pos_ = 0;
    lf_ = {};
    cr_ = {};
  }
  return has_data_;
}

void SseScanner::own_data() const {
  data_.assign(data_view_.data(), data_view_.size());
  data_view_ = data_;
  data_in_buf_ = false;
}

bool SseScanner::line(std::string_view text) {
  if (!started_) {
    started_ = true;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  if (text.empty()) {
    pending_ = false;
    frame_retry_ = retry_;
    retry_.reset();
    if (!has_data_) {
      event_.clear();
      return false;
    }
    has_data_ = false;
    frame_event_.swap(event_);
    event_.clear();
    return true;
  }
  if (text.front() == ':') return false;  // comment
  pending_ = true;
  std::string_view field = text, rest;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    rest = text.substr(colon + 1);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
  if (field == "data") {
    const std::size_t size = has_data_ ? data_view_.size() + 1 + rest.size() : rest.size();
    if (size > max_frame_)
      throw FrameLimitError("The event stream sent a frame whose data is longer than " + std::to_string(max_frame_) +
                            " bytes.");
    if (has_data_) {
      // A second data line: the data is joined in data_.
      if (data_in_buf_) own_data();
      data_ += '\n';
      data_.append(rest);
      data_view_ = data_;
    } else {
      // The line lies in buf_, which stays as it is until the frame is read.
      data_view_ = rest;
      data_in_buf_ = true;
      has_data_ = true;
    }
  } else if (field == "event") {
    event_.assign(rest);
  } else if (field == "id") {
    if (rest.find('\0') == std::string_view::npos) last_id_.assign(rest);
  } else if (field == "retry") {
    std::int64_t ms = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
    if (ec == std::errc() && ptr == rest.data() + rest.size() && !rest.empty() && rest.front() != '-') retry_ = ms;
  } else {
    foreign_ = true;
  }
  return false;
}

void SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  scanner_.append(bytes);
  while (scanner_.next())
    out.push_back(SseEvent{scanner_.event(), std::string(scanner_.data_view()), scanner_.id(), scanner_.retry()});
}

// ---- stream --------------------------------------------------------------------------------

struct SseStream::Impl {
  explicit Impl(SseOptions o) : options(std::move(o)), scanner(options.max_line_bytes, options.max_frame_bytes) {}

  HttpStream stream;
  bool opened = false;
  SseOptions options;
  SseScanner scanner;
  bool done = false;
  bool ended = false;
  // The end marker was seen by a poll; the next read drains the body first.
  bool drain_pending = false;
  std::size_t count = 0;
  // The last frame: owned (default storage, moved out to the caller) or borrowed (in the arena).
  json::value owned;
  std::optional<json::value> borrowed;
  // The parser and the arena live only while frames are read from buffered bytes: a stream that
  // waits for the network holds neither (see drop_parse_memory()).
  struct ParseMemory {
    // Enough for a typical chunk; larger frames take blocks from the heap until the next frame.
    static constexpr std::size_t kArenaBytes = 4 * 1024;
    alignas(16) unsigned char arena_block[kArenaBytes];
    json::monotonic_resource arena{arena_block, sizeof arena_block};
    qorv_core::JsonParser parser;
  };
  std::unique_ptr<ParseMemory> memory;

  qorv_core::JsonParser& parser() {
    if (!memory) memory = std::make_unique<ParseMemory>();
    return memory->parser;
  }

  // Parses a frame's data into `sp`. A lone UTF-16 surrogate escape (a gateway that cut a pair)
  // reads as U+FFFD, as lenient readers take it; anything else that is not JSON fails the stream.
  json::value parse_frame(std::string_view data, const json::storage_ptr& sp) {
    qorv_core::JsonParser& p = parser();
    p.reset(sp);
    json::error_code ec;
    p.write(data, ec);
    if (ec) {
      // Boost.JSON reports a lone leading surrogate as a plain syntax error: any failure is retried
      // once when the data holds such an escape.
      if (const auto mended = qorv_core::replace_lone_surrogate_escapes(data)) {
        p.reset(sp);
        ec = {};
        p.write(*mended, ec);
      }
    }
    if (ec) throw StreamDataError("The event stream sent a frame whose data is not JSON.");
    return p.release();
  }

  // Called before waiting for more bytes, when no borrowed frame is left to keep alive.
  void drop_parse_memory() noexcept {
    borrowed.reset();
    memory.reset();
  }

  // Where a completed frame goes: parsed into `owned` or the arena (`borrowed`), or left as text.
  enum class Into { owned, arena, text };

  bool is_end_marker(std::string_view data) const noexcept {
    return options.end_marker && data == *options.end_marker;
  }

  const json::value& parse_into_arena() {
    borrowed.reset();
    parser();
    memory->arena.release();
    return borrowed.emplace(parse_frame(scanner.data_view(), json::storage_ptr(&memory->arena)));
  }

  enum class Scan { frame, done, ended, more };

  // Handles the complete lines buffered so far, up to the first completed frame.
  Scan scan(Into into) {
    if (done || ended) return Scan::ended;
    borrowed.reset();
    if (!scanner.next()) return Scan::more;
    const std::string_view data = scanner.data_view();
    if (is_end_marker(data)) {
      done = true;
      return Scan::done;
    }
    if (into == Into::arena) {
      parse_into_arena();
    } else if (into == Into::owned) {
      owned = parse_frame(data, json::storage_ptr());
    }
    // Only a stream without frames can turn out not to be an event stream: the check (and what
    // it holds) is dropped with the first one.
    if (++count == 1) options.not_an_event_stream = nullptr;
    return Scan::frame;
  }

  // Takes the next body bytes; none marks the end of the body.
  void feed(std::optional<std::string> chunk) {
    if (!chunk) {
      ended = true;
      // An unterminated last line still counts; an end-marker frame missing its blank line ends
      // the stream, any other unfinished frame means the body was cut.
      const bool unfinished = scanner.finish();
      if (count == 0 && !done && scanner.saw_foreign_line() && options.not_an_event_stream)
        std::rethrow_exception(options.not_an_event_stream());
      if (unfinished) {
        if (is_end_marker(scanner.data_view())) {
          done = true;
          return;
        }
        throw StreamCutError("The event stream ended inside an event.");
      }
      if (options.require_end_marker)
        throw StreamCutError("The event stream ended before its " + options.end_marker.value_or("end") + " frame.");
      return;
    }
    scanner.append(std::move(*chunk));
  }

  // Reads up to the next frame and returns take() for it, or Result{} at the end of the stream.
  template <class Result, class Take>
  Task<Result> read(Into into, Take take) {
    if (drain_pending) {
      drain_pending = false;
      co_await drain();
      co_return Result{};
    }
    for (;;) {
      switch (scan(into)) {
        case Scan::frame: co_return take();
        case Scan::done: co_await drain(); co_return Result{};
        case Scan::ended: co_return Result{};
        case Scan::more: break;
      }
      drop_parse_memory();
      feed(co_await stream.next_chunk());
    }
  }

  // As read() for what is buffered already: true after give(false) for a frame or give(true) at the
  // end, false when read() must be awaited.
  template <class Give>
  bool poll(Into into, Give give) {
    if (drain_pending) return false;
    switch (scan(into)) {
      case Scan::frame: give(false); return true;
      case Scan::done: drain_pending = true; return false;
      case Scan::ended: give(true); return true;
      case Scan::more: return false;
    }
    return false;
  }

  // Reads the rest of the body after the end marker so the connection can be reused.
  Task<void> drain() {
    try {
      while (opened && !stream.finished() && (co_await stream.next_chunk()).has_value()) {
      }
    } catch (const NetworkError&) {
      stream.close();
    }
  }

  Frame frame() const noexcept { return Frame{scanner.event(), scanner.data_view()}; }
};

SseStream::SseStream() : impl_(std::make_unique<Impl>(SseOptions{})) { impl_->ended = true; }

SseStream::SseStream(HttpStream stream, SseOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->stream = std::move(stream);
  impl_->opened = true;
}

SseStream::SseStream(SseStream&&) noexcept = default;
SseStream& SseStream::operator=(SseStream&&) noexcept = default;
SseStream::~SseStream() = default;

// Each read is a single coroutine: the public reads return read()'s task directly.
Task<std::optional<json::value>> SseStream::next() {
  Impl* s = impl_.get();
  return s->read<std::optional<json::value>>(Impl::Into::owned, [s] { return std::optional(std::move(s->owned)); });
}

Task<const json::value*> SseStream::next_borrowed() {
  Impl* s = impl_.get();
  return s->read<const json::value*>(Impl::Into::arena, [s] { return &*s->borrowed; });
}

Task<std::optional<std::string_view>> SseStream::next_data() {
  Impl* s = impl_.get();
  return s->read<std::optional<std::string_view>>(Impl::Into::text,
                                                  [s] { return std::optional(s->scanner.data_view()); });
}

Task<std::optional<Frame>> SseStream::next_frame() {
  Impl* s = impl_.get();
  return s->read<std::optional<Frame>>(Impl::Into::text, [s] { return std::optional(s->frame()); });
}

bool SseStream::poll_borrowed(const json::value*& frame) {
  Impl* s = impl_.get();
  return s->poll(Impl::Into::arena, [&frame, s](bool end) { frame = end ? nullptr : &*s->borrowed; });
}

bool SseStream::poll_data(std::optional<std::string_view>& data) {
  Impl* s = impl_.get();
  return s->poll(Impl::Into::text, [&data, s](bool end) {
    if (end)
      data.reset();
    else
      data = s->scanner.data_view();
  });
}

bool SseStream::poll_frame(std::optional<Frame>& frame) {
  Impl* s = impl_.get();
  return s->poll(Impl::Into::text, [&frame, s](bool end) {
    if (end)
      frame.reset();
    else
      frame = s->frame();
  });
}

const json::value& SseStream::parse_data() { return impl_->parse_into_arena(); }

const std::string& SseStream::event() const noexcept { return impl_->scanner.event(); }
const std::string& SseStream::id() const noexcept { return impl_->scanner.id(); }
std::optional<std::int64_t> SseStream::retry() const noexcept { return impl_->scanner.retry(); }
const Headers& SseStream::headers() const {
  static const Headers none;
  return impl_->opened ? impl_->stream.headers() : none;
}
int SseStream::status() const { return impl_->opened ? impl_->stream.status() : 0; }
std::size_t SseStream::count() const noexcept { return impl_->count; }
bool SseStream::end_marker_seen() const noexcept { return impl_->done; }

void SseStream::close() {
  impl_->ended = true;
  if (impl_->opened) impl_->stream.close();
}

// ---- reader --------------------------------------------------------------------------------

SseReader::SseReader(HttpStream stream, SseOptions options) : stream_(std::move(stream), std::move(options)) {}

Task<std::optional<SseEvent>> SseReader::next() {
  std::optional<std::string_view> data;
  if (!stream_.poll_data(data)) data = co_await stream_.next_data();
  if (!data) co_return std::nullopt;
  co_return SseEvent{stream_.event(), std::string(*data), stream_.id(), stream_.retry()};
}

}  // namespace qorv_core::net
