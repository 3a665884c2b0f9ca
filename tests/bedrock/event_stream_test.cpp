// The event-stream codec against known frames and the recorded ConverseStream bodies.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "provider_clients/aws/event_stream.hpp"
#include "support/fake_server.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace aws = qorv_zavodizod::provider_clients::aws;

// Takes two hex digits per byte, so "7a" becomes the one byte 0x7a. The `i + 1` bound leaves out a
// lone last digit instead of reading past the end.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A messageStop event as the service sends it.
const std::string kMessageStop = from_hex(
    "0000007a00000051ca2c46650b3a6576656e742d7479706507000b6d65737361676553746f700d3a636f6e74656e742d747970650700"
    "106170706c69636174696f6e2f6a736f6e0d3a6d6573736167652d747970650700056576656e747b2273746f70526561736f6e223a2265"
    "6e645f7475726e227d5fbf09fc");

// Drains the decoder after each piece, since one piece may complete several messages or none;
// next() comes back empty while a message is still incomplete. `piece` must be above zero, or the
// loop never advances.
std::vector<aws::EventMessage> decode_in_pieces(const std::string& bytes, std::size_t piece) {
  aws::EventStreamDecoder decoder;
  std::vector<aws::EventMessage> out;
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    decoder.feed(std::string_view(bytes).substr(i, piece));
    while (auto m = decoder.next()) out.push_back(std::move(*m));
  }
  // Bytes left over here would mean a message was cut short. EXPECT and not ASSERT, because a
  // fatal assertion cannot be used in a function that returns a value.
  EXPECT_FALSE(decoder.partial());
  return out;
}

// As the stream source feeds it: pieces taken over whole and the used bytes released before each
// wait, with messages split anywhere.
TEST(EventStream, CompactingBetweenPiecesKeepsSplitMessagesWhole) {
  // The same frame stands before and after kMessageStop, so the expected type list shows a lost,
  // doubled or reordered message.
  const std::string first = aws::encode_json_message("event", "contentBlockDelta", R"({"delta":{"text":"one"}})");
  const std::string bytes = first + kMessageStop + first;
  // Sizes 1, 8, 15 and so on move the cuts through the headers, payloads and checksums of all
  // three frames.
  for (std::size_t piece = 1; piece <= bytes.size(); piece += 7) {
    aws::EventStreamDecoder decoder;
    std::vector<std::string> types;
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
      // Runs while the start of a split message may still be waiting in the decoder: only bytes of
      // finished messages may go, or the rest fed next would have nothing to join.
      decoder.compact();
      decoder.feed(bytes.substr(i, piece));
      while (auto m = decoder.next()) types.emplace_back(m->text(":event-type"));
    }
    EXPECT_FALSE(decoder.partial()) << piece;
    EXPECT_EQ(types, (std::vector<std::string>{"contentBlockDelta", "messageStop", "contentBlockDelta"})) << piece;
  }
}

// 0xCBF43926 is the published check value of CRC-32 for the nine digits "123456789".
TEST(EventStream, Crc32IsTheIeeeOne) { EXPECT_EQ(aws::crc32("123456789"), 0xCBF43926u); }

TEST(EventStream, DecodesAKnownFrameAndEncodesItBackByteForByte) {
  const auto messages = decode_in_pieces(kMessageStop, kMessageStop.size());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text(":event-type"), "messageStop");
  EXPECT_EQ(messages[0].text(":content-type"), "application/json");
  EXPECT_EQ(messages[0].text(":message-type"), "event");
  EXPECT_EQ(messages[0].payload, R"({"stopReason":"end_turn"})");
  // Equality with the original bytes also covers what the field checks above do not: header order,
  // the lengths and both checksums.
  EXPECT_EQ(aws::encode_event_message(messages[0]), kMessageStop);
}

TEST(EventStream, EveryHeaderTypeRoundTrips) {
  aws::EventMessage m;
  // Each negative number is too large for the next narrower type: -300 does not fit a byte, -70000
  // not an int16, -(1LL << 40) not an int32. A value written too narrow would therefore come back
  // changed. The byte string is given its length, because a plain literal would end at its leading
  // zero.
  m.headers = {{"t", aws::HeaderType::bool_true, 1, ""},   {"f", aws::HeaderType::bool_false, 0, ""},
               {"b", aws::HeaderType::byte, -5, ""},       {"s", aws::HeaderType::int16, -300, ""},
               {"i", aws::HeaderType::int32, -70000, ""},  {"l", aws::HeaderType::int64, -(1LL << 40), ""},
               {"x", aws::HeaderType::bytes, 0, std::string("\0\1\2", 3)},
               {"str", aws::HeaderType::string, 0, "text"}, {"ts", aws::HeaderType::timestamp, 1700000000000, ""},
               {"u", aws::HeaderType::uuid, 0, std::string(16, '\x7f')}};
  m.payload = "payload";
  const std::string bytes = aws::encode_event_message(m);
  // Three-byte pieces cut through the numbers and names inside the headers as well as between
  // them.
  const auto back = decode_in_pieces(bytes, 3);
  ASSERT_EQ(back.size(), 1u);
  // Fatal, because the loop below indexes both lists by the same position.
  ASSERT_EQ(back[0].headers.size(), m.headers.size());
  for (std::size_t i = 0; i < m.headers.size(); ++i) {
    EXPECT_EQ(back[0].headers[i].name, m.headers[i].name);
    EXPECT_EQ(back[0].headers[i].type, m.headers[i].type);
    EXPECT_EQ(back[0].headers[i].integer, m.headers[i].integer) << m.headers[i].name;
    EXPECT_EQ(back[0].headers[i].bytes, m.headers[i].bytes);
  }
  EXPECT_EQ(back[0].payload, "payload");
}

TEST(EventStream, RefusesCorruptChecksumsLengthsAndOversizedMessages) {
  struct Case {
    const char* name;
    // Offset into kMessageStop. The prelude is twelve bytes: total length in 0 to 3, headers
    // length in 4 to 7, its CRC in 8 to 11. So 3 is the lowest byte of the total length and 9 lies
    // inside the CRC.
    std::size_t at;
  };
  // A flipped byte in the prelude length, in the prelude CRC, in a header and in the payload.
  for (const Case c : {Case{"length", 3}, Case{"prelude crc", 9}, Case{"header", 20}, Case{"payload", 100}}) {
    SCOPED_TRACE(c.name);
    std::string bytes = kMessageStop;
    bytes[c.at] = static_cast<char>(bytes[c.at] ^ 0x01);
    aws::EventStreamDecoder decoder;
    decoder.feed(bytes);
    // The throw must come from next(): feed() stands outside the check, so an exception from it
    // would fail the test.
    EXPECT_THROW(decoder.next(), aws::EventStreamError);
  }
  // A limit of 64 bytes is below the size of kMessageStop, which the offset 100 above already
  // shows to be longer. An intact but oversized frame gives a different exception type than a
  // damaged one.
  aws::EventStreamDecoder small(64);
  small.feed(kMessageStop);
  EXPECT_THROW(small.next(), qorv_core::net::FrameLimitError);
}

TEST(EventStream, ReadsEveryFrameOfTheRecordedStreamsWhateverTheReadSizes) {
  const auto exchanges = qorv_test::load_recorded("bedrock_converse_stream");
  ASSERT_FALSE(exchanges.empty());
  for (const auto& e : exchanges) {
    if (e.status != 200) continue;
    SCOPED_TRACE(e.source);
    const auto whole = decode_in_pieces(e.body, e.body.size());
    // Fatal, because back() below must not be called on an empty vector.
    ASSERT_FALSE(whole.empty());
    std::size_t total = 0;
    for (const auto& m : whole) {
      // The re-encoded sizes must add up to the whole body, which shows that no byte between or
      // after the frames was skipped.
      total += aws::encode_event_message(m).size();
      EXPECT_EQ(m.text(":message-type"), "event");
      EXPECT_FALSE(m.text(":event-type").empty());
      EXPECT_TRUE(boost::json::parse(m.payload).is_object());
    }
    EXPECT_EQ(total, e.body.size());
    EXPECT_EQ(whole.back().text(":event-type"), "metadata");
    // Single bytes split every length and checksum field. The one-piece decoding above serves as
    // the reference for all three sizes.
    for (const std::size_t piece : {1u, 7u, 100u}) {
      const auto split = decode_in_pieces(e.body, piece);
      ASSERT_EQ(split.size(), whole.size()) << piece;
      for (std::size_t i = 0; i < split.size(); ++i) EXPECT_EQ(split[i].payload, whole[i].payload);
    }
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
