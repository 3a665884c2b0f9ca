/*
 * These tests pin down how event-stream text becomes events, first in memory and then over HTTP
 * against a local fake server. The in-memory tests feed the same bytes whole and in pieces and
 * demand equal results, so the unsplit parse serves as the reference. The HTTP tests register a
 * reply on the server, run a client coroutine to its end, and compare the events delivered along
 * with any error raised. Recorded provider exchanges supply realistic input to both groups. A
 * reply has to be routed before the client asks for it, and errors are caught inside the coroutine
 * so the events read before a failure can still be checked.
 */
#include <fstream>
#include <random>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "qorv_core/concurrency.hpp"
#include "support/fake_server.hpp"
#include "qorv_core/net/sse.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace net = qorv_core::net;
using qorv_core::Task;
using qorv_test::FakeServer;
using qorv_test::Reply;
using qorv_test::sse_frame;
using namespace std::chrono_literals;

namespace {

// Each cut is an offset into the whole text, not a piece length, so the cuts must ascend and stay
// within it: {3, 8} feeds bytes 0-2, then 3-7, then the rest. With no cuts the text goes in as one
// piece. Nothing signals the end of input, so an event without its closing blank line is not
// returned.
std::vector<net::SseEvent> parse_all(std::string_view text, const std::vector<std::size_t>& cuts = {}) {
  net::SseParser parser;
  std::vector<net::SseEvent> out;
  std::size_t pos = 0;
  for (std::size_t cut : cuts) {
    parser.feed(text.substr(pos, cut - pos), out);
    pos = cut;
  }
  parser.feed(text.substr(pos), out);
  return out;
}

net::SseEvent ev(std::string event, std::string data, std::string id = {}) {
  return net::SseEvent{std::move(event), std::move(data), std::move(id), std::nullopt};
}

// Event-stream bodies of the recorded provider exchanges.
std::vector<std::string> recorded_streams() {
  std::vector<std::string> bodies;
  for (const char* name : {"chat_completions", "openai_responses", "anthropic_messages", "gemini_stream"}) {
    std::ifstream in(qorv_test::fixture_path(std::string("recorded/") + name + ".jsonl"));
    // This is a non-fatal check because the function returns a value, and the ASSERT macros work
    // only in functions returning void. A file that fails to open then adds no bodies.
    EXPECT_TRUE(in.good()) << name;
    std::string line;
    while (std::getline(in, line)) {
      auto row = boost::json::parse(line).as_object();
      const auto& ct = row.at("content_type");
      // The string test comes first because as_string throws on another kind of value, such as
      // null. Bodies stored in another encoding are left out, since their characters are not the
      // stream's own bytes.
      if (ct.is_string() && ct.as_string().find("event-stream") != boost::json::string::npos &&
          row.at("body_encoding") == "text")
        bodies.emplace_back(row.at("body").as_string());
    }
  }
  return bodies;
}

}  // namespace

TEST(SseParser, ParsesFieldsCommentsAndLineEndings) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<net::SseEvent> events;
  };
  // In the multi-line case one space after the colon is dropped and a second is kept, so "data:
  // b" gives " b". A bare "data" adds an empty line, which makes the joined result "a\n b\n". An
  // event name with no data gives no event and does not leak into the next one, while an id
  // carries over to later events.
  const std::vector<Case> cases = {
      {"lf", "data: a\n\ndata: b\n\n", {ev("", "a"), ev("", "b")}},
      {"crlf", "event: x\r\ndata: a\r\n\r\n", {ev("x", "a")}},
      {"cr", "data: a\r\rdata: b\r\r", {ev("", "a"), ev("", "b")}},
      {"multi-line data", "data: a\ndata:  b\ndata\n\n", {ev("", "a\n b\n")}},
      {"comments and unknown fields", ": ping\nfoo: bar\ndata: x\n: more\n\n", {ev("", "x")}},
      {"no data, no event", "event: lonely\n\ndata: y\n\n", {ev("", "y")}},
      {"id persists", "id: 7\ndata: a\n\ndata: b\n\n", {ev("", "a", "7"), ev("", "b", "7")}},
      {"bom", "\xEF\xBB\xBF" "data: a\n\n", {ev("", "a")}},
      {"incomplete tail", "data: a\n\ndata: b\n", {ev("", "a")}},
      {"colon in value", "data: {\"a\": 1}\n\n", {ev("", "{\"a\": 1}")}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_all(c.text), c.events) << c.name;

  // A retry value that is not a number is ignored, and the 1500 of the first event does not carry
  // over to the second, unlike an id.
  auto with_retry = parse_all("retry: 1500\ndata: a\n\nretry: x\ndata: b\n\n");
  ASSERT_EQ(with_retry.size(), 2u);
  EXPECT_EQ(with_retry[0].retry, 1500);
  EXPECT_EQ(with_retry[1].retry, std::nullopt);
}

TEST(SseParser, BoundaryTracksPartialEvents) {
  net::SseParser p;
  std::vector<net::SseEvent> out;
  EXPECT_TRUE(p.at_boundary());
  p.feed(": keep-alive\n", out);
  // A finished comment line opens no event, so a stream that ends after a keep-alive still ends at
  // a boundary.
  EXPECT_TRUE(p.at_boundary());
  p.feed("data: x", out);
  EXPECT_FALSE(p.at_boundary());
  p.feed("\n", out);
  // Ending the data line is not enough: the event stays open until a blank line closes it.
  EXPECT_FALSE(p.at_boundary());
  // The blank line ends in CRLF although the data line ended in LF, so the two line ends may mix
  // within one event.
  p.feed("\r\n", out);
  EXPECT_TRUE(p.at_boundary());
  EXPECT_EQ(out.size(), 1u);
}

TEST(SseParser, AnySplitOfRecordedStreamsParsesIdentically) {
  auto bodies = recorded_streams();
  // Too few bodies would let the loop below pass while checking little or nothing.
  ASSERT_GE(bodies.size(), 4u);
  // The fixed seed makes the cuts the same on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (const auto& body : bodies) {
    auto whole = parse_all(body);
    ASSERT_FALSE(whole.empty());
    // Single split points across the body, then random multi-way splits.
    for (std::size_t cut = 1; cut < body.size(); cut += std::max<std::size_t>(1, body.size() / 40))
      ASSERT_EQ(parse_all(body, {cut}), whole) << "cut at " << cut;
    for (int round = 0; round < 3; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t pos = 0;;) {
        // Steps run from 1 to 17 bytes, so the offsets rise strictly, as parse_all needs. Pieces
        // this short put cuts inside field names, values and line ends.
        pos += 1 + rng() % 17;
        if (pos >= body.size()) break;
        cuts.push_back(pos);
      }
      ASSERT_EQ(parse_all(body, cuts), whole);
    }
  }
}

TEST(SseParser, CrLfSplitBetweenCrAndLf) {
  const std::string text = "data: a\r\n\r\ndata: b\r\n\r\n";
  auto whole = parse_all(text);
  // The text is 22 bytes long, so cuts 1 to 21 cover each inner position. Cut 8 leaves the first
  // CR at the end of one piece and its LF at the start of the next.
  for (std::size_t cut = 1; cut < text.size(); ++cut) EXPECT_EQ(parse_all(text, {cut}), whole) << cut;
  // The loop shows only that split and unsplit parses agree; the count checks the reference
  // itself.
  EXPECT_EQ(whole.size(), 2u);
}

// A frame's data read in place from the buffered bytes stays the frame's data when the buffer then
// grows, moves or is released, whether it came as one line, several, split, or unterminated.
TEST(SseScanner, FrameDataSurvivesLaterAppendsAndTheEnd) {
  net::SseScanner s;
  // The second frame's first bytes, "data: t", stay buffered behind the complete frame, so the
  // append below has to extend a line already begun.
  s.append(std::string_view("data: one\n\ndata: t"));
  ASSERT_TRUE(s.next());
  EXPECT_EQ(s.data_view(), "one");
  // A large append reallocates the buffer the view pointed into.
  s.append(std::string(64 * 1024, 'w') + "o\n\n");
  // The view is asked for again after the append. One kept from before could point into memory
  // that the growth released.
  EXPECT_EQ(s.data(), "one");
  EXPECT_EQ(s.data_view(), "one");
  ASSERT_TRUE(s.next());
  // The frame joins the "t" held over from the first append with the 65536 bytes and the "o" of
  // the second.
  EXPECT_EQ(s.data_view(), "t" + std::string(64 * 1024, 'w') + "o");

  // One data line cut across reads, and data lines joined across reads.
  s.append(std::string_view("data: par"));
  EXPECT_FALSE(s.next());
  s.append(std::string("tial\ndata: a\n"));
  // The line "partial" is now complete and "a" has followed it, yet no blank line has come, so
  // there is still no frame.
  EXPECT_FALSE(s.next());
  s.append(std::string("data: b\n\n"));
  ASSERT_TRUE(s.next());
  EXPECT_EQ(s.data_view(), "partial\na\nb");
  EXPECT_EQ(s.data(), "partial\na\nb");

  // An unterminated last data line.
  s.append(std::string("data: last"));
  EXPECT_FALSE(s.next());
  // At the end of input finish() hands out the open frame that next() held back, even though its
  // line has no line end.
  EXPECT_TRUE(s.finish());
  EXPECT_EQ(s.data_view(), "last");
  EXPECT_EQ(s.data(), "last");
}

// Chunks handed over as strings (the way a streamed body arrives): a long chunk after a partial
// line is read in place past its first line end. Every piece size, with LF and CRLF line ends,
// gives the events of the whole text.
TEST(SseScanner, MovedChunksGiveTheEventsOfTheWholeText) {
  // Piece sizes are used in turn and start over when they run out: {3, 900} gives bytes 0-2,
  // 3-902, 903-905 and so on. Each size must be above zero, or the loop would not advance. Frames
  // are drained after each append, so only an unfinished one waits for the next piece.
  auto scan_moved = [](std::string_view text, const std::vector<std::size_t>& pieces) {
    net::SseScanner s;
    std::vector<net::SseEvent> out;
    std::size_t at = 0;
    for (std::size_t i = 0; at < text.size(); ++i) {
      const std::size_t n = pieces[i % pieces.size()];
      // Here substr shortens the last piece to what is left, so adding the full n may carry the
      // position past the end, which simply stops the loop.
      s.append(std::string(text.substr(at, n)));
      at += n;
      while (s.next()) out.push_back(net::SseEvent{s.event(), std::string(s.data_view()), s.id(), s.retry()});
    }
    // The reference from parse_all leaves out an unterminated last event, so a frame returned here
    // would show up as a difference.
    if (s.finish()) out.push_back(net::SseEvent{s.event(), s.data(), s.id(), s.retry()});
    return out;
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> size(1, 3000);
  std::vector<std::size_t> random_pieces(64);
  for (auto& n : random_pieces) n = size(rng);
  for (const std::string& lf : recorded_streams()) {
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The cast gives both pointers the same type, which the braced list needs: lf is const and
    // crlf is not.
    for (const std::string* text : {&lf, static_cast<const std::string*>(&crlf)}) {
      const auto whole = parse_all(*text);
      ASSERT_FALSE(whole.empty());
      for (const std::vector<std::size_t>& pieces :
           {std::vector<std::size_t>{300}, {517}, {1024}, {4096}, {3, 900}, random_pieces})
        EXPECT_EQ(scan_moved(*text, pieces), whole) << pieces.front() << " " << text->size();
    }
  }
}

TEST(SseParser, LinesAndFramesPastTheirLimitsAreRefused) {
  // Whole, and in reads far smaller than the limit: the refusal comes once the limit is passed.
  const std::string long_line = "data: " + std::string(100, 'x');
  // Fed whole, the line must be refused on the first call, with fed still 0. In pieces of three
  // the 32 bytes are passed by the eleventh piece, when fed is 30, because fed counts only the
  // pieces accepted before the throw.
  for (std::size_t piece : {long_line.size(), std::size_t{3}}) {
    net::SseParser parser(32, 1024);
    std::vector<net::SseEvent> out;
    std::size_t fed = 0;
    try {
      for (; fed < long_line.size(); fed += piece) parser.feed(std::string_view(long_line).substr(fed, piece), out);
      ADD_FAILURE() << "no refusal, piece " << piece;
    } catch (const net::FrameLimitError&) {
      EXPECT_LE(fed, 40u) << "piece " << piece;
    }
  }
  // A terminated line past the limit, within one read.
  net::SseParser terminated(32, 1024);
  std::vector<net::SseEvent> out;
  EXPECT_THROW(terminated.feed(long_line + "\n\n", out), net::ProtocolError);
  // A line of exactly the limit passes; many short data lines past the frame limit do not.
  net::SseParser exact(32, 64);
  // The field name, colon and space take 6 bytes and the value 26, which makes 32, so the line end
  // does not count towards the limit.
  exact.feed("data: " + std::string(26, 'y') + "\n\n", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data.size(), 26u);
  std::string many;
  // Each line is 16 bytes, well under the line limit. The ten carry 100 bytes of data with no
  // blank line between them, so it is the frame limit of 64 that is passed.
  for (int i = 0; i < 10; ++i) many += "data: 0123456789\n";
  EXPECT_THROW(exact.feed(many, out), net::FrameLimitError);
}

// Each test gets its own server and client options. A test changes the options before calling
// read(), which builds a new client from them each time.
class SseOverHttp : public ::testing::Test {
 protected:
  // Reads every event from the route; the result and the error (if any).
  std::pair<std::vector<net::SseEvent>, std::exception_ptr> read(const Reply& reply) {
    server.route("POST", "/stream", reply);
    // The lambda captures by reference, which holds because run_task returns the result before
    // read() returns.
    return qorv_test::run_task([&]() -> Task<std::pair<std::vector<net::SseEvent>, std::exception_ptr>> {
      net::HttpClient client(options);
      std::vector<net::SseEvent> events;
      std::exception_ptr error;
      // Catching within the coroutine keeps the events already collected; an exception leaving it
      // would lose them.
      try {
        net::SseReader reader(co_await client.stream({.method = "POST", .url = server.url("/stream"), .body = "{}"}));
        while (auto e = co_await reader.next()) events.push_back(*e);
      } catch (...) {
        error = std::current_exception();
      }
      co_return std::make_pair(events, error);
    });
  }

  FakeServer server;
  net::HttpClientOptions options;
};

TEST_F(SseOverHttp, ByteSizedChunksGiveTheSameEvents) {
  const std::string body = sse_frame("{\"a\":1}", "delta", "\r\n") + ": comment\r\n" +
                           sse_frame("line1\nline2") + sse_frame("[DONE]");
  Reply reply = Reply::sse({});
  // One byte per chunk splits each line end, field name and value, including the CRLF pairs of the
  // first frame.
  for (char c : body) reply.chunks.push_back({std::string(1, c), 0ms});
  auto [events, error] = read(reply);
  ASSERT_FALSE(error);
  // The comment leaves no trace, the two data lines are joined again by a newline, and the end
  // marker is not handed out as an event.
  EXPECT_EQ(events, (std::vector<net::SseEvent>{ev("delta", "{\"a\":1}"), ev("", "line1\nline2")}));
}

TEST_F(SseOverHttp, DoneStopsTheReaderAndCleanEndIsNotAnError) {
  // The frame after the marker must not appear, so the count is 1 although three frames were sent.
  auto [events, error] = read(Reply::sse({sse_frame("1"), sse_frame("[DONE]"), sse_frame("after")}));
  EXPECT_FALSE(error);
  EXPECT_EQ(events.size(), 1u);
  // This stream has no [DONE]. Its message_stop event is itself delivered, and the end that
  // follows raises nothing.
  auto [events2, error2] = read(Reply::sse({sse_frame("1", "message_stop")}));
  EXPECT_FALSE(error2);
  EXPECT_EQ(events2.size(), 1u);
}

TEST_F(SseOverHttp, CutStreamRaisesStreamCutError) {
  // The number beside each reply is how many whole events must arrive before the error. The third
  // reply ends its body properly, so it is the open event alone that makes it a cut.
  const std::vector<std::pair<Reply, std::size_t>> cases = {
      {Reply::sse({sse_frame("1"), sse_frame("2")}).cut(), 2},  // at an event boundary, no last chunk
      {Reply::sse({sse_frame("1"), "data: partial"}).cut(), 1},  // inside an event
      {Reply::sse({sse_frame("1"), "data: partial\n"}), 1},      // complete body ending inside an event
  };
  for (const auto& [reply, delivered] : cases) {
    auto [events, error] = read(reply);
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), net::StreamCutError);
    EXPECT_EQ(events.size(), delivered);
  }
}

TEST_F(SseOverHttp, StallMidStreamRaisesTimeout) {
  options.read_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto [events, error] = read(Reply::sse({sse_frame("1")}).stall());
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), net::TransportTimeoutError);
  EXPECT_EQ(events.size(), 1u);
  // The lower bound sits 10 ms under the timeout to allow for timer and clock rounding. The upper
  // bound leaves room for a slow machine.
  EXPECT_GE(elapsed, 290ms);
  EXPECT_LT(elapsed, 3s);
}

// Frames of a stream read through SseStream as text, until the end or a failure.
std::pair<std::vector<std::string>, std::exception_ptr> read_frames(FakeServer& server, net::SseOptions options) {
  return qorv_test::run_task([&]() -> Task<std::pair<std::vector<std::string>, std::exception_ptr>> {
    net::HttpClient client;
    std::vector<std::string> frames;
    std::exception_ptr error;
    try {
      net::SseStream stream(co_await client.stream({.method = "POST", .url = server.url("/stream"), .body = "{}"}),
                            options);
      // Polled first, as the invokers read.
      for (;;) {
        std::optional<std::string_view> data;
        // A true result from poll_data means the answer is already there, and that answer may be
        // the end, shown by an empty optional. Only a false result leads to a wait.
        if (!stream.poll_data(data)) data = co_await stream.next_data();
        if (!data) break;
        // The text is copied into a string of its own before the stream is asked for the next
        // frame.
        frames.emplace_back(*data);
      }
    } catch (...) {
      error = std::current_exception();
    }
    co_return std::make_pair(frames, error);
  });
}

TEST(SseStream, EndMarkerMatchesExactly) {
  FakeServer server;
  server.route("POST", "/stream",
               Reply::sse({sse_frame("[DONE]x"), sse_frame("[DONE] "), sse_frame("[DONE]"), sse_frame("after")}));
  // A longer text and one with a trailing space are ordinary frames; only the third frame equals
  // the marker, and reading stops there.
  auto [frames, error] = read_frames(server, {.end_marker = "[DONE]", .require_end_marker = true});
  EXPECT_FALSE(error);
  EXPECT_EQ(frames, (std::vector<std::string>{"[DONE]x", "[DONE] "}));
  // Without the exact marker the body ends before it.
  server.route("POST", "/stream", Reply::sse({sse_frame("[DONE]x"), sse_frame("[DONE]\n")}));
  // The body is complete as far as HTTP goes. The error comes from requiring a marker that was not
  // sent, since data with an added newline does not equal it.
  auto [cut_frames, cut] = read_frames(server, {.end_marker = "[DONE]", .require_end_marker = true});
  EXPECT_EQ(cut_frames.size(), 2u);
  ASSERT_TRUE(cut);
  EXPECT_THROW(std::rethrow_exception(cut), net::StreamCutError);
}

TEST(SseStream, OverlongLineIsAProtocolErrorNotACut) {
  FakeServer server;
  // One unterminated data line sent in many small pieces, then the connection stays open.
  Reply reply = Reply::sse({sse_frame("1")});
  // The pieces make a line of 6 + 199 * 64 = 12742 bytes. The limit of 4096 is passed at the 64th
  // block of x, at 4102 bytes, long before the sending ends.
  for (int i = 0; i < 200; ++i) reply.chunks.push_back({i == 0 ? "data: " : std::string(64, 'x'), 0ms});
  server.route("POST", "/stream", reply.stall());
  auto [frames, error] = read_frames(server, {.max_line_bytes = 4096});
  EXPECT_EQ(frames, std::vector<std::string>{"1"});
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), net::FrameLimitError);
  // The error is thrown a second time to reach it through its base class. Sending the same request
  // again would meet the same long line, so it must not count as retryable.
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::BaseError& e) {
    EXPECT_FALSE(e.retryable());
  }
}

// Every recorded provider response, replayed by the fake server and read back by the client.
TEST(RecordedExchanges, ReplayThroughTheClientUnchanged) {
  // Both counters are checked at the end, so missing or empty recordings cannot pass unnoticed.
  std::size_t streams = 0, total = 0;
  for (const char* api : {"chat_completions", "openai_responses", "anthropic_messages", "anthropic_count_tokens",
                          "gemini", "gemini_stream", "gemini_count_tokens", "bedrock_converse",
                          "bedrock_converse_stream"}) {
    FakeServer server;
    for (const auto& exchange : qorv_test::load_recorded(api)) {
      SCOPED_TRACE(exchange.source);
      // The route is registered without the query while the request keeps it: "/a?b=c" is routed
      // as "/a". A path with no question mark stays whole, because substr accepts npos as a
      // length.
      const std::string path = exchange.path.substr(0, exchange.path.find('?'));
      server.route(exchange.method, path, Reply::replay(exchange));
      const bool sse = exchange.content_type.find("text/event-stream") != std::string::npos;
      qorv_test::run_task([&]() -> Task<void> {
        net::HttpClient client;
        // Recorded error statuses are replayed too, and have to come back as a status to compare
        // rather than as an exception.
        net::HttpRequest request{.method = exchange.method,
                                 .url = server.url(exchange.path),
                                 .body = exchange.request_body.value_or(""),
                                 .throw_on_status = false};
        if (!sse) {
          auto r = co_await client.request(request);
          EXPECT_EQ(r.status, exchange.status);
          EXPECT_EQ(r.body, exchange.body);
          co_return;
        }
        net::SseReader reader(co_await client.stream(request));
        std::vector<net::SseEvent> events;
        while (auto e = co_await reader.next()) events.push_back(*e);
        std::vector<net::SseEvent> expected = parse_all(exchange.body);
        // The plain parser treats [DONE] as an ordinary event, while the reader stops at it
        // without returning it, so the expected list drops it.
        if (!expected.empty() && expected.back().data == "[DONE]") expected.pop_back();
        EXPECT_EQ(events, expected);
        EXPECT_FALSE(events.empty());
        ++streams;
      });
      // The check runs after the exchange has finished, so the last request the server stored is
      // the one just sent.
      EXPECT_EQ(server.requests().back().body, exchange.request_body.value_or(""));
      ++total;
    }
  }
  EXPECT_GT(streams, 5u);
  EXPECT_GT(total, 50u);
}

// Streams read on one thread share its read buffer and drop their parse memory while they wait:
// each must still see exactly its own bytes, with frames split across reads and reads interleaved.
TEST(SseStream, InterleavedStreamsEachParseTheirOwnFrames) {
  constexpr int kStreams = 6;
  constexpr int kFrames = 40;
  FakeServer server;
  // The reply is built from the request body, which holds the stream's id, so one route serves all
  // the streams with different content.
  server.route("POST", "/stream", [](const qorv_test::RecordedRequest& request) {
    const std::string id = request.body;
    std::string body;
    for (int i = 0; i < kFrames; ++i)
      body += sse_frame("{\"stream\":\"" + id + "\",\"seq\":" + std::to_string(i) + ",\"pad\":\"" +
                        std::string(static_cast<std::size_t>(i * 7 % 50), 'x') + "\"}");
    body += sse_frame("[DONE]");
    // Pieces of a size that cuts lines and frames anywhere, each after a short pause.
    Reply reply = Reply::sse({});
    // Ids are 1 to 6 bytes long, so the pieces are 30, 47, 64, 81, 98 and 115 bytes and the
    // streams are cut at different places.
    const std::size_t piece = 13 + id.size() * 17;
    for (std::size_t at = 0; at < body.size(); at += piece) reply.chunks.push_back({body.substr(at, piece), 1ms});
    return reply;
  });
  const auto seen = qorv_test::run_task([&]() -> Task<std::vector<std::vector<std::string>>> {
    net::HttpClient client;
    // The id is taken by value so that it lives in the coroutine's own frame. The lambda and the
    // client it refers to must outlive the tasks, which they do because the outer coroutine waits
    // for them all.
    auto read = [&](std::string id) -> Task<std::vector<std::string>> {
      net::SseStream stream(co_await client.stream({.method = "POST", .url = server.url("/stream"), .body = id}),
                            {.end_marker = "[DONE]"});
      std::vector<std::string> frames;
      // The parsed value is only borrowed, so its fields are copied into a string before the next
      // frame is awaited. A null pointer means the stream has ended.
      while (const boost::json::value* frame = co_await stream.next_borrowed())
        frames.push_back(std::string(frame->at("stream").as_string()) + "/" +
                         std::to_string(frame->at("seq").as_int64()) + "/" +
                         std::to_string(frame->at("pad").as_string().size()));
      co_return frames;
    };
    std::vector<Task<std::vector<std::string>>> reads;
    // Stream s is named by s + 1 copies of its letter: "a", "bb", "ccc" and so on, so a frame that
    // reached the wrong stream shows at once.
    for (int s = 0; s < kStreams; ++s)
      reads.push_back(read(std::string(static_cast<std::size_t>(s + 1), static_cast<char>('a' + s))));
    co_return co_await qorv_core::parallel_gather(std::move(reads));
  });
  // A wrong count ends the test here, before the loop indexes into the results.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kStreams));
  for (int s = 0; s < kStreams; ++s) {
    // The list is rebuilt from the rule the server used. For stream 1 and frame 8 the padding is
    // 56 % 50 = 6, which gives "bb/8/6".
    std::vector<std::string> expected;
    for (int i = 0; i < kFrames; ++i)
      expected.push_back(std::string(static_cast<std::size_t>(s + 1), static_cast<char>('a' + s)) + "/" + std::to_string(i) + "/" +
                         std::to_string(i * 7 % 50));
    EXPECT_EQ(seen[s], expected) << "stream " << s;
  }
}

}  // namespace QORV_UNITY_ID
