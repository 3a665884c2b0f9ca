#include "qorv_core/net/sse.hpp"

#include <charconv>

#include "qorv_core/net/errors.hpp"

namespace qorv_core::net {

void SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (bytes[i] == '\n') {
        ++i;
        continue;
      }
    }
    std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(i));
      return;
    }
    line_.append(bytes.substr(i, end - i));
    skip_lf_ = bytes[end] == '\r';
    i = end + 1;
    std::string text;
    text.swap(line_);
    line(text, out);
  }
}

bool SseParser::at_boundary() const noexcept { return line_.empty() && !pending_; }

void SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
  if (!started_) {
    started_ = true;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  }
  if (text.empty()) {
    if (has_data_) out.push_back(SseEvent{std::move(event_), std::move(data_), last_id_, retry_});
    event_.clear();
    data_.clear();
    retry_.reset();
    has_data_ = false;
    pending_ = false;
    return;
  }
  if (text.front() == ':') return;  // comment
  pending_ = true;
  std::string_view name = text;
  std::string_view value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "event") {
    event_.assign(value);
  } else if (name == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (name == "retry") {
    std::int64_t ms = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec == std::errc() && ptr == value.data() + value.size() && !value.empty() && value.front() != '-') retry_ = ms;
  }
}

SseReader::SseReader(HttpStream stream) : stream_(std::move(stream)) {}

Task<std::optional<SseEvent>> SseReader::next() {
  for (;;) {
    if (head_ < queue_.size()) {
      SseEvent event = std::move(queue_[head_++]);
      if (event.data == "[DONE]") {
        done_ = true;
        queue_.clear();
        head_ = 0;
        stream_.close();
        co_return std::nullopt;
      }
      co_return event;
    }
    queue_.clear();
    head_ = 0;
    if (done_ || ended_) co_return std::nullopt;
    auto chunk = co_await stream_.next_chunk();
    if (!chunk) {
      ended_ = true;
      if (!parser_.at_boundary()) throw StreamCutError("The event stream ended inside an event.");
      co_return std::nullopt;
    }
    parser_.feed(*chunk, queue_);
  }
}

}  // namespace qorv_core::net
