/*
 * Decodes a gzip or deflate response body piece by piece with zlib. coding_of() picks the coding
 * from the header, feed() stores compressed bytes, take() inflates them into pieces of bounded
 * size, and finish() checks that the data was complete. After each feed(), take() should be called
 * until it returns nothing, and finish() comes last, because only take() notices the end of the
 * compressed data. The state between the calls is kept in Impl.
 */
#include "content_decoder.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "qorv_core/net/errors.hpp"

namespace qorv_core::net::detail {

namespace {

// Content coding names are case-insensitive and may have blanks around the commas, so " GZip" and
// "gzip" have to compare equal.
std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* coding_name(ContentDecoder::Coding coding) {
  return coding == ContentDecoder::Coding::gzip ? "gzip" : "deflate";
}

}  // namespace

// Returns nothing when the body needs no decoding, and throws for a coding or a combination it
// cannot handle.
std::optional<ContentDecoder::Coding> ContentDecoder::coding_of(std::string_view content_encoding,
                                                                const std::string& url_text) {
  std::vector<std::string> codings;
  // The last part ends at the end of the text, which moves start to size + 1 and stops the loop.
  // Empty parts and "identity" are dropped, so "identity, gzip" counts as gzip alone.
  for (std::size_t start = 0; start <= content_encoding.size();) {
    std::size_t comma = content_encoding.find(',', start);
    if (comma == std::string_view::npos) comma = content_encoding.size();
    std::string coding = lower_trimmed(content_encoding.substr(start, comma - start));
    if (!coding.empty() && coding != "identity") codings.push_back(std::move(coding));
    start = comma + 1;
  }
  if (codings.empty()) return std::nullopt;
  if (codings.size() > 1)
    throw ProtocolError(fmt::format("The response from {} is encoded in more than one content coding ('{}'); this "
                                    "client decodes one, gzip or deflate.",
                                    url_text, fmt::join(codings, ", ")));
  if (codings.front() == "gzip" || codings.front() == "x-gzip") return Coding::gzip;
  if (codings.front() == "deflate") return Coding::deflate;
  // The name comes from the server, so it is shortened and stripped of unprintable characters
  // before it goes into the message.
  std::string shown = codings.front().substr(0, 64);
  for (auto& c : shown)
    if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
  throw ProtocolError(fmt::format(
      "The response from {} is in the content coding '{}', which this client does not decode (it asks for gzip or "
      "deflate).",
      url_text, shown));
}

struct ContentDecoder::Impl {
  Coding coding;
  std::string url_text;
  z_stream stream{};
  bool started = false;  // inflateInit2 has run
  bool ended = false;    // the compressed data (a whole gzip member) ended
  bool closed = false;   // what follows the compressed data is not read
  bool fed = false;      // a byte came
  bool output_pending = false;  // the last inflate filled its output: zlib may hold more
  std::string input;     // bytes fed and not yet inflated
  // Index of the first byte not yet inflated; never past input.size().
  std::size_t input_at = 0;

  ~Impl() {
    // inflateEnd() may only run on a stream that was set up, and decoding may end before start()
    // got that far.
    if (started) inflateEnd(&stream);
  }

  std::size_t available() const { return input.size() - input_at; }
  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(input[input_at + i]); }

  [[noreturn]] void corrupt(const char* what) const {
    throw ProtocolError(fmt::format("The {}-encoded response body from {} is corrupt: {}.", coding_name(coding),
                                    url_text, what ? what : "invalid data"));
  }

  // zlib data ("deflate" as HTTP defines it) begins with a two-byte header whose check bits make
  // it a multiple of 31; raw deflate data, which some servers send instead, does not.
  bool start() {
    // 15 is the largest window size zlib knows; adding 16 makes it expect a gzip header, and a
    // negative value means raw data without one.
    int window = 15 + 16;
    if (coding == Coding::deflate) {
      if (available() < 2) return false;
      // For example 0x78 0x9c passes: the low four bits are 8, the high four are 7, and 0x789c is
      // 30876, which is 31 times 996. With fewer than two bytes the choice waits for the next
      // feed().
      const bool zlib_header = (at(0) & 0x0f) == 8 && (at(0) >> 4) <= 7 && ((at(0) << 8) | at(1)) % 31 == 0;
      window = zlib_header ? 15 : -15;
    }
    if (inflateInit2(&stream, window) != Z_OK) throw ProtocolError("Could not set up the decoding of a response body.");
    started = true;
    return true;
  }

  // After the end of the compressed data: another gzip member goes on; anything else is not read.
  // False while the bytes so far cannot tell.
  bool after_end() {
    // A lone 0x1f may be the first half of another member's signature, so it waits for one more
    // byte. After this line at(1) is read only when two bytes are there, since a single byte of
    // another value fails the test on at(0).
    if (coding == Coding::gzip && available() < 2 && (available() == 0 || at(0) == 0x1f)) return false;
    if (coding == Coding::gzip && at(0) == 0x1f && at(1) == 0x8b) {
      // Resetting keeps the gzip setting chosen in start(). With ended cleared, a further member
      // that breaks off makes finish() throw.
      inflateReset(&stream);
      ended = false;
      return true;
    }
    closed = true;
    // Swapping with an empty string releases the memory, which clear() would not have to do.
    std::string().swap(input);
    input_at = 0;
    return false;
  }
};

ContentDecoder::ContentDecoder(Coding coding, std::string url_text) : impl_(std::make_unique<Impl>()) {
  impl_->coding = coding;
  impl_->url_text = std::move(url_text);
}

ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::feed(std::string_view bytes) {
  auto& d = *impl_;
  if (d.closed || bytes.empty()) return;
  d.fed = true;
  // When everything was inflated the buffer is simply replaced. Otherwise the used front is cut
  // off before appending, so the buffer holds only what is still to be read.
  if (d.available() == 0) {
    d.input.assign(bytes);
  } else {
    d.input.erase(0, d.input_at);
    d.input.append(bytes);
  }
  d.input_at = 0;
}

// Returns at most max_bytes. An empty result means that more input is needed or that the data has
// ended, unless max_bytes was 0.
std::string ContentDecoder::take(std::size_t max_bytes) {
  auto& d = *impl_;
  std::string out;
  if (d.closed || max_bytes == 0) return out;
  if (!d.started && !d.start()) return out;
  if (d.available() == 0 && !d.output_pending) return out;
  // The full size is allocated up front and cut to what was produced at the end, so max_bytes sets
  // the memory used by each call.
  out.resize(max_bytes);
  std::size_t produced = 0;
  while (produced < max_bytes) {
    if (d.ended && !d.after_end()) break;
    if (d.available() == 0 && !d.output_pending) break;
    // zlib counts in 32 bits, so longer buffers are passed in several rounds.
    const std::size_t in_now = std::min<std::size_t>(d.available(), UINT32_MAX);
    const std::size_t out_now = std::min<std::size_t>(max_bytes - produced, UINT32_MAX);
    d.stream.next_in = reinterpret_cast<Bytef*>(d.input.data() + d.input_at);
    d.stream.avail_in = static_cast<uInt>(in_now);
    d.stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    d.stream.avail_out = static_cast<uInt>(out_now);
    const int rc = inflate(&d.stream, Z_NO_FLUSH);
    // zlib lowers avail_in by what it used: with 1000 bytes offered and 200 left over, input_at
    // moves on by 800. The output is counted the same way.
    d.input_at += in_now - d.stream.avail_in;
    produced += out_now - d.stream.avail_out;
    // A full output buffer may leave decoded bytes inside zlib even though all input is used. The
    // flag makes the next take() call inflate() again instead of returning early.
    d.output_pending = d.stream.avail_out == 0;
    if (rc == Z_STREAM_END) {
      d.ended = true;
      d.output_pending = false;
      continue;
    }
    // zlib could make no progress; this is not fatal, and decoding goes on after the next feed().
    if (rc == Z_BUF_ERROR) {  // needs more input
      d.output_pending = false;
      break;
    }
    if (rc != Z_OK) d.corrupt(d.stream.msg);
  }
  if (d.available() == 0) {
    d.input.clear();
    d.input_at = 0;
  }
  out.resize(produced);
  return out;
}

void ContentDecoder::finish() const {
  // Data that started but never reached its end is an error, even a single byte that was too
  // little for start(). Bytes left over after a complete member are not.
  const auto& d = *impl_;
  // An empty body (sent with the coding's header all the same) decodes to nothing.
  if (d.fed && !d.ended && !d.closed)
    throw ProtocolError(fmt::format("The {}-encoded response body from {} ended before its compressed data did.",
                                    coding_name(d.coding), d.url_text));
}

}  // namespace qorv_core::net::detail
