/*
 * Encodes and decodes binary event-stream messages and presents a streamed HTTP body as frames.
 * Bytes go from the HTTP stream into EventStreamDecoder, which checks both checksums and the
 * lengths before it parses headers and payload. EventStreamSource then hands events to the caller
 * and passes other messages to its handler. The decoder keeps one buffer and an offset to the
 * first unread byte, so reading a message moves the offset and the bytes go later, in feed() or
 * compact(). Encoding runs the same layout forwards, with the headers built first because the
 * prelude states their size.
 */
#include "provider_clients/aws/event_stream.hpp"

#include <array>
#include <cstring>

#include "qorv_core/exceptions.hpp"

namespace qorv_zavodizod::provider_clients::aws {

QORV_CORE_ERROR_INFO(EventStreamError, qorv_core::net::ProtocolError, "EventStreamError", std::nullopt,
                     "The event stream is malformed.")

namespace event_stream_detail {

// Two 4-byte lengths and the 4-byte CRC over them.
constexpr std::size_t kPrelude = 12;
constexpr std::size_t kMinimum = 16;  // prelude and message CRC

// Slicing-by-8 tables: table[0] is the bytewise one, table[k] advances a byte k positions further.
const std::array<std::array<std::uint32_t, 256>, 8>& crc_tables() {
  // Built on the first call and shared from then on; the language makes this initialisation happen
  // once even with several threads.
  static const auto tables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    // Needs the whole of t[0] first, since the lookup can land on any of its entries. Within a row
    // k must rise, because t[k] is t[k - 1] pushed through one more zero byte.
    for (std::uint32_t i = 0; i < 256; ++i)
      for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
  }();
  return tables;
}

// Big-endian, so the bytes 00 00 01 02 give 258. The cast to unsigned char keeps a byte of 0x80 or
// more from sign-extending over the bytes already read.
std::uint64_t read_be(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void write_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Zero means the type has no integer on the wire, which sends both the parser and the encoder to
// their other branches. The booleans give zero too, as their value is the type itself.
int integer_width(HeaderType type) {
  switch (type) {
    case HeaderType::byte:
      return 1;
    case HeaderType::int16:
      return 2;
    case HeaderType::int32:
      return 4;
    case HeaderType::int64:
    case HeaderType::timestamp:
      return 8;
    default:
      return 0;
  }
}

[[noreturn]] void corrupt(const std::string& what) { throw EventStreamError("Malformed event-stream message: " + what); }

// The headers of `data` into `headers`, whose elements (and their text storage) are reused.
void parse_headers_into(std::string_view data, std::vector<EventHeader>& headers) {
  // Counted apart from headers.size(), because the vector may still hold more elements from an
  // earlier, longer message.
  std::size_t count = 0;
  std::size_t i = 0;
  // The offset i stays at or below data.size(), so the subtraction cannot wrap. Each read must be
  // preceded by a need() that covers it.
  auto need = [&](std::size_t n) {
    if (data.size() - i < n) corrupt("a header runs past the header block");
  };
  while (i < data.size()) {
    // Growing may move the elements, so the reference is taken after this.
    if (count == headers.size()) headers.emplace_back();
    EventHeader& h = headers[count++];
    h.integer = 0;
    h.bytes.clear();
    need(1);
    const std::size_t name_size = static_cast<unsigned char>(data[i++]);
    if (name_size == 0) corrupt("a header has an empty name");
    // The extra byte is the type that follows the name.
    need(name_size + 1);
    h.name.assign(data.substr(i, name_size));
    i += name_size;
    const auto type = static_cast<unsigned char>(data[i++]);
    if (type > 9) corrupt("unknown header value type " + std::to_string(type));
    h.type = static_cast<HeaderType>(type);
    if (h.type == HeaderType::bool_true || h.type == HeaderType::bool_false) {
      h.integer = h.type == HeaderType::bool_true ? 1 : 0;
    } else if (const int width = integer_width(h.type); width > 0) {
      need(static_cast<std::size_t>(width));
      const std::uint64_t raw = read_be(data.data() + i, width);
      // Sign-extend from the value's width.
      const int shift = 64 - 8 * width;
      // For an int16 of FF FE the shift is 48: the value moves to the top of the word, and the
      // arithmetic shift back gives -2. An 8-byte value has a shift of 0.
      h.integer = static_cast<std::int64_t>(raw << shift) >> shift;
      i += static_cast<std::size_t>(width);
    } else if (h.type == HeaderType::uuid) {
      need(16);
      h.bytes.assign(data.substr(i, 16));
      i += 16;
    } else {
      // Types 6 and 7 are left here: a 2-byte length, which may be zero, and then that many bytes.
      need(2);
      const std::size_t size = read_be(data.data() + i, 2);
      i += 2;
      need(size);
      h.bytes.assign(data.substr(i, size));
      i += size;
    }
  }
  // Drops elements left from a longer earlier message.
  headers.resize(count);
}

}  // namespace event_stream_detail

using namespace event_stream_detail;

// The inversions at both ends cancel between calls, so crc32(b, crc32(a)) equals the CRC of a
// followed by b. Empty data returns `crc` unchanged.
std::uint32_t crc32(std::string_view data, std::uint32_t crc) {
  const auto& t = crc_tables();
  crc = ~crc;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  while (n >= 8) {
    // The running CRC folds into the first four bytes, assembled low byte first whatever the
    // host's byte order. p[0] has seven more bytes after it in the block and so uses t[7], down to
    // p[7] with t[0].
    const std::uint32_t lo = crc ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                    static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

const EventHeader* EventMessage::header(std::string_view name) const {
  // The first of several headers with one name wins. The pointer goes stale once the vector is
  // changed.
  for (const auto& h : headers)
    if (h.name == name) return &h;
  return nullptr;
}

std::string_view EventMessage::text(std::string_view name) const {
  const EventHeader* h = header(name);
  // The view points into the header's own storage, so it must not outlive the message or its next
  // reuse.
  return h != nullptr && h->type == HeaderType::string ? std::string_view(h->bytes) : std::string_view{};
}

std::string encode_event_message(const EventMessage& message) {
  std::string headers;
  for (const auto& h : message.headers) {
    // The name's length goes into one byte, and the parser rejects an empty name.
    if (h.name.empty() || h.name.size() > 255) throw qorv_core::ValueError("An event header name must be 1 to 255 bytes.");
    headers.push_back(static_cast<char>(h.name.size()));
    headers += h.name;
    headers.push_back(static_cast<char>(h.type));
    if (const int width = integer_width(h.type); width > 0) {
      write_be(headers, static_cast<std::uint64_t>(h.integer), width);
    } else if (h.type == HeaderType::uuid) {
      if (h.bytes.size() != 16) throw qorv_core::ValueError("A UUID header value must be 16 bytes.");
      headers += h.bytes;
    } else if (h.type == HeaderType::bytes || h.type == HeaderType::string) {
      if (h.bytes.size() > 0xFFFF) throw qorv_core::ValueError("An event header value must be at most 65535 bytes.");
      write_be(headers, h.bytes.size(), 2);
      headers += h.bytes;
    }
  }
  std::string out;
  // With 20 bytes of headers and 5 of payload the total is 41; it counts the prelude and both
  // checksums.
  const std::size_t total = kMinimum + headers.size() + message.payload.size();
  out.reserve(total);
  write_be(out, total, 4);
  write_be(out, headers.size(), 4);
  // The argument is computed before anything is appended, so this CRC covers just the two lengths.
  // The last one likewise covers all bytes before it, this CRC included.
  write_be(out, crc32(out), 4);
  out += headers;
  out += message.payload;
  write_be(out, crc32(out), 4);
  return out;
}

std::string encode_json_message(std::string_view message_type, std::string_view type, std::string payload) {
  EventMessage m;
  m.headers = {EventHeader::text(message_type == "exception" ? ":exception-type" : ":event-type", std::string(type)),
               EventHeader::text(":content-type", "application/json"),
               EventHeader::text(":message-type", std::string(message_type))};
  m.payload = std::move(payload);
  return encode_event_message(m);
}

void EventStreamDecoder::feed(std::string_view bytes) {
  // Discards bytes already read. A fully read buffer is cleared; otherwise the rest is moved down
  // only when over 64 KiB and over half the buffer is read, so that small reads don't keep
  // shifting a large tail. With 70000 of 100000 bytes read, 30000 move; with 70000 of 200000,
  // nothing does.
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 64 * 1024 && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

void EventStreamDecoder::feed(std::string&& bytes) {
  if (offset_ == buffer_.size()) {
    buffer_ = std::move(bytes);
    offset_ = 0;
    return;
  }
  feed(std::string_view(bytes));
}

void EventStreamDecoder::compact() {
  // Swapping with a new string gives the storage back, which clear() need not do.
  if (offset_ == buffer_.size())
    std::string().swap(buffer_);
  else if (offset_ > 0)
    buffer_ = buffer_.substr(offset_);
  offset_ = 0;
}

// The prelude is checked before its lengths are used, and the limit before waiting for the body,
// so an oversized message fails after 12 bytes. The offset moves last: after a throw the same
// bytes are still next, and `message` may be partly overwritten.
bool EventStreamDecoder::next_into(EventMessage& message) {
  const std::size_t available = buffer_.size() - offset_;
  if (available < kPrelude) return false;
  const char* p = buffer_.data() + offset_;
  const std::size_t total = read_be(p, 4);
  const std::size_t headers_size = read_be(p + 4, 4);
  if (static_cast<std::uint32_t>(read_be(p + 8, 4)) != crc32(std::string_view(p, 8)))
    corrupt("the prelude checksum does not match");
  if (total > max_message_bytes_)
    throw qorv_core::net::FrameLimitError("An event-stream message of " + std::to_string(total) +
                                          " bytes exceeds the limit.");
  // The first test keeps total - kMinimum from wrapping, and the second leaves a payload size of
  // zero or more: 41 - 16 - 20 = 5.
  if (total < kMinimum || headers_size > total - kMinimum) corrupt("its lengths do not add up");
  if (available < total) return false;
  const std::string_view whole(p, total);
  if (static_cast<std::uint32_t>(read_be(p + total - 4, 4)) != crc32(whole.substr(0, total - 4)))
    corrupt("the message checksum does not match");
  parse_headers_into(whole.substr(kPrelude, headers_size), message.headers);
  message.payload.assign(whole.substr(kPrelude + headers_size, total - kMinimum - headers_size));
  offset_ += total;
  return true;
}

std::optional<EventMessage> EventStreamDecoder::next() {
  EventMessage message;
  if (!next_into(message)) return std::nullopt;
  return message;
}

// ---------------------------------------------------------------- frame source

EventStreamSource::EventStreamSource(qorv_core::net::HttpStream stream, OtherHandler on_other)
    : stream_(std::move(stream)), on_other_(std::move(on_other)) {}

// A message with no ":message-type" counts as an event. Others are skipped after the handler
// returns, or silently when there is none.
bool EventStreamSource::take(std::optional<qorv_core::net::Frame>& frame) {
  while (true) {
    // The message's storage is reused from frame to frame.
    if (!decoder_.next_into(current_)) return false;
    const std::string_view type = current_.text(":message-type");
    if (!type.empty() && type != "event") {
      if (on_other_) on_other_(current_);
      continue;
    }
    frame = qorv_core::net::Frame{current_.text(":event-type"), current_.payload};
    return true;
  }
}

// True means the question is settled, with an empty frame for the end; false means more bytes are
// needed. Buffered messages are returned before the end of the body is considered, and leftover
// bytes at that point are an error.
bool EventStreamSource::poll_frame(std::optional<qorv_core::net::Frame>& frame) {
  if (closed_) {
    frame.reset();
    return true;
  }
  if (take(frame)) return true;
  if (ended_) {
    if (decoder_.partial()) throw qorv_core::net::StreamCutError("The event stream ended inside a message.");
    frame.reset();
    return true;
  }
  return false;
}

qorv_core::Task<std::optional<qorv_core::net::Frame>> EventStreamSource::next_frame() {
  std::optional<qorv_core::net::Frame> frame;
  while (!poll_frame(frame)) {
    // Done before suspending, which also leaves an empty buffer ready to take over the next chunk.
    decoder_.compact();
    std::optional<std::string> chunk = co_await stream_.next_chunk();
    if (!chunk)
      ended_ = true;
    else
      decoder_.feed(std::move(*chunk));
  }
  co_return frame;
}

void EventStreamSource::close() {
  // Later polls report the end even if messages are still buffered.
  closed_ = true;
  stream_.close();
}

}  // namespace qorv_zavodizod::provider_clients::aws
