// Bodies sent in a content coding: what the client asks for, decodes, refuses and leaves alone.
#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>

#include "net_test_kit.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/net/sse.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

namespace QORV_UNITY_ID {

namespace net = qorv_core::net;
using qorv_core::Task;
using qorv_test::Chunk;
using qorv_test::FakeServer;
using qorv_test::Reply;
using namespace std::chrono_literals;

namespace {

// zlib's window bits for each form: gzip, zlib ("deflate" in HTTP) and raw deflate.
constexpr int kGzip = 15 + 16;
constexpr int kZlib = 15;
constexpr int kRawDeflate = -15;

// Compresses text piece by piece: each piece flushed so that it can be decoded on its own
// arrival, the last one ending the compressed data.
class Compressor {
 public:
  explicit Compressor(int window_bits) {
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
  }
  ~Compressor() { deflateEnd(&stream_); }

  std::string piece(std::string_view text, bool last) {
    std::string out;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream_.avail_in = static_cast<uInt>(text.size());
    int rc;
    do {
      char buffer[16384];
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof buffer;
      rc = deflate(&stream_, last ? Z_FINISH : Z_SYNC_FLUSH);
      out.append(buffer, sizeof buffer - stream_.avail_out);
    } while (stream_.avail_out == 0 || (last && rc != Z_STREAM_END));
    return out;
  }

 private:
  z_stream stream_{};
};

std::string compressed(std::string_view text, int window_bits) { return Compressor(window_bits).piece(text, true); }

Reply coded(std::string body, std::string coding, int status = 200) {
  Reply reply = Reply::text(std::move(body), "application/json", status);
  return reply.with_header("Content-Encoding", std::move(coding));
}

net::HttpResponse get(const FakeServer& server, std::string path, net::Headers headers = {},
                      net::HttpClientOptions options = {}, std::string method = "GET") {
  return qorv_test::run_task([&]() -> Task<net::HttpResponse> {
    net::HttpClient client(options);
    co_return co_await client.request(
        {.method = method, .url = server.url(path), .headers = headers, .throw_on_status = false});
  });
}

std::exception_ptr get_error(const FakeServer& server, std::string path, net::HttpClientOptions options = {}) {
  return failure([&]() -> Task<void> {
    net::HttpClient client(options);
    co_await client.request({.url = server.url(path)});
  });
}

const std::string kJson = R"({"object":"list","data":[{"embedding":[0.0123,-0.0456,0.0789]}],"model":"m"})";

}  // namespace

TEST(ContentCoding, AsksForGzipAndDeflateAndDecodesEveryForm) {
  FakeServer server;
  struct Case {
    const char* path;
    Reply reply;
  };
  const std::string chunked_gzip = compressed(kJson, kGzip);
  Reply chunked = coded("", "gzip");
  chunked.chunks = {{chunked_gzip.substr(0, 7)}, {chunked_gzip.substr(7, 20)}, {chunked_gzip.substr(27)}};
  const Case cases[] = {
      {"/gzip", coded(compressed(kJson, kGzip), "gzip")},
      {"/x-gzip", coded(compressed(kJson, kGzip), "x-gzip")},
      {"/upper", coded(compressed(kJson, kGzip), "GZIP")},
      {"/deflate", coded(compressed(kJson, kZlib), "deflate")},
      {"/raw-deflate", coded(compressed(kJson, kRawDeflate), "deflate")},
      {"/two-members", coded(compressed(kJson.substr(0, 30), kGzip) + compressed(kJson.substr(30), kGzip), "gzip")},
      {"/chunked", chunked},
      {"/identity", coded(kJson, "identity")},
      {"/plain", Reply::text(kJson, "application/json")},
  };
  for (const auto& c : cases) server.route("GET", c.path, c.reply);
  qorv_test::run_task([&]() -> Task<void> {
    net::HttpClient client;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto response = co_await client.request({.url = server.url(c.path)});
      EXPECT_EQ(response.body, kJson);
      EXPECT_EQ(response.json().at("model"), "m");
    }
  });
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("Accept-Encoding"), "gzip, deflate");
  // The decoded replies leave their connection for the next request.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(ContentCoding, LargeBodiesDecodeWholeReadAtOnceOrInPieces) {
  // Bodies that decode to many times their size: zlib holds decoded bytes back whenever a piece
  // is full, also once every encoded byte has been read.
  std::string large;
  for (int i = 0; large.size() < (3u << 20); ++i) large += "{\"index\":" + std::to_string(i % 97) + ",\"text\":\"abc\"},";
  const std::string exact(256u << 10, 'x');
  FakeServer server;
  server.route("GET", "/large", coded(compressed(large, kGzip), "gzip"));
  server.route("GET", "/exact", coded(compressed(exact, kZlib), "deflate"));
  qorv_test::run_task([&]() -> Task<void> {
    net::HttpClient client;
    EXPECT_EQ((co_await client.request({.url = server.url("/large")})).body, large);
    EXPECT_EQ((co_await client.request({.url = server.url("/exact")})).body, exact);
    auto stream = co_await client.stream({.url = server.url("/exact")});
    std::string pieces;
    while (auto chunk = co_await stream.next_chunk()) pieces += *chunk;
    EXPECT_EQ(pieces, exact);
    EXPECT_TRUE(stream.finished());
  });
}

TEST(ContentCoding, ErrorBodiesAreDecodedToo) {
  FakeServer server;
  server.route("POST", "/v1/embeddings",
               coded(compressed(R"({"error":{"message":"Invalid model."}})", kGzip), "gzip", 400));
  auto error = failure([&]() -> Task<void> {
    net::HttpClient client;
    co_await client.request({.method = "POST", .url = server.url("/v1/embeddings"), .body = "{}"});
  });
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const net::HttpStatusError& e) {
    EXPECT_EQ(e.body(), R"({"error":{"message":"Invalid model."}})");
  }
}

TEST(ContentCoding, EventStreamIsDecodedAsItArrives) {
  const std::vector<std::string> frames = {
      qorv_test::sse_frame(R"({"delta":"Hel"})"), qorv_test::sse_frame(R"({"delta":"lo"})"),
      qorv_test::sse_frame("[DONE]")};
  Compressor compressor(kGzip);
  FakeServer server;
  // The whole stream, each frame in a chunk of its own.
  Reply whole = coded("", "gzip");
  whole.headers.set("Content-Type", "text/event-stream");
  for (std::size_t i = 0; i < frames.size(); ++i) whole.chunks.push_back({compressor.piece(frames[i], i + 1 == frames.size())});
  server.route("POST", "/stream", whole);
  // Two frames, then nothing more: they must be read before the stream goes on.
  Compressor second(kGzip);
  Reply stalled = coded("", "gzip");
  stalled.headers.set("Content-Type", "text/event-stream");
  stalled.chunks = {{second.piece(frames[0], false)}, {second.piece(frames[1], false)}};
  stalled.end = Reply::End::stall;
  server.route("POST", "/stalled", stalled);

  qorv_test::run_task([&]() -> Task<void> {
    net::HttpClient client;
    std::vector<std::string> deltas;
    net::SseReader reader(co_await client.stream({.method = "POST", .url = server.url("/stream"), .body = "{}"}));
    while (auto event = co_await reader.next()) deltas.push_back(event->data);
    EXPECT_EQ(deltas, (std::vector<std::string>{R"({"delta":"Hel"})", R"({"delta":"lo"})"}));
    EXPECT_TRUE(reader.done_received());

    net::HttpClient stalling(net::HttpClientOptions{.read_timeout = 3s});
    net::SseReader partial(co_await stalling.stream({.method = "POST", .url = server.url("/stalled"), .body = "{}"}));
    EXPECT_EQ((co_await partial.next()).value().data, R"({"delta":"Hel"})");
    EXPECT_EQ((co_await partial.next()).value().data, R"({"delta":"lo"})");
  });
}

TEST(ContentCoding, DecompressionBombIsAResponseTooLarge) {
  // 64 MiB of zeros compress to about 64 KiB; the client's body limit is 4 MiB of decoded bytes.
  const std::string bomb = compressed(std::string(64u << 20, '\0'), kGzip);
  ASSERT_LT(bomb.size(), 1u << 20);
  FakeServer server;
  server.route("GET", "/bomb", coded(bomb, "gzip"));
  Reply streamed = coded("", "gzip");
  for (std::size_t at = 0; at < bomb.size(); at += 8192) streamed.chunks.push_back({bomb.substr(at, 8192)});
  server.route("GET", "/bomb-stream", streamed);
  const net::HttpClientOptions limited{.max_body_bytes = 4u << 20};

  // Past the limit, decoded or as sent, the error names the limit and the setting that raises it,
  // and is not worth another attempt.
  server.route("GET", "/large", Reply::text(std::string(5u << 20, 'a')));
  for (const char* path : {"/bomb", "/large"}) {
    SCOPED_TRACE(path);
    const std::exception_ptr error = get_error(server, path, limited);
    auto message = expect_error<net::ResponseTooLargeError>(error);
    EXPECT_NE(message.find("decodes to more than 4194304 bytes, the limit of the HTTP client; raise "
                           "HttpClientOptions::max_body_bytes"),
              std::string::npos)
        << message;
    try {
      std::rethrow_exception(error);
    } catch (const net::ResponseTooLargeError& e) {
      EXPECT_FALSE(e.retryable());
      EXPECT_EQ(e.limit_bytes(), 4u << 20);
    } catch (...) {
    }
  }
  // A request's own limit replaces the client's, for the decoded body and for the body as sent.
  server.route("GET", "/plain", Reply::text(std::string(2u << 20, 'a')));
  for (const char* path : {"/bomb", "/plain"}) {
    SCOPED_TRACE(path);
    auto message = expect_error<net::ResponseTooLargeError>(failure([&]() -> Task<void> {
      net::HttpClient client;
      co_await client.request({.url = server.url(path), .max_body_bytes = std::size_t{1} << 20});
    }));
    EXPECT_NE(message.find("more than 1048576 bytes, the limit this request set (HttpRequest::max_body_bytes)"),
              std::string::npos)
        << message;
  }
  EXPECT_EQ(get(server, "/plain", {}, limited).body.size(), 2u << 20);

  // Streamed, the decoded bytes come in bounded pieces up to the same limit.
  std::size_t largest = 0, total = 0;
  expect_error<net::ResponseTooLargeError>(failure([&]() -> Task<void> {
    net::HttpClient client(limited);
    auto stream = co_await client.stream({.url = server.url("/bomb-stream")});
    while (auto chunk = co_await stream.next_chunk()) {
      largest = std::max(largest, chunk->size());
      total += chunk->size();
    }
  }));
  EXPECT_LE(largest, 64u * 1024);
  EXPECT_LE(total, 4u << 20);

  // An event stream's frame limit applies to the decoded frame.
  Reply frame_bomb = coded(compressed("data: " + std::string(8u << 20, 'a'), kGzip), "gzip");
  frame_bomb.headers.set("Content-Type", "text/event-stream");
  server.route("POST", "/frame-bomb", frame_bomb);
  expect_error<net::ProtocolError>(failure([&]() -> Task<void> {
    net::HttpClient client;
    net::SseReader reader(co_await client.stream({.method = "POST", .url = server.url("/frame-bomb"), .body = "{}"}));
    while (co_await reader.next()) {
    }
  }));
}

TEST(ContentCoding, OtherCodingsAndBrokenDataFailNamingTheFault) {
  FakeServer server;
  const std::string gz = compressed(kJson, kGzip);
  server.route("GET", "/br", coded("\x1b\x4d\x00\x00", "br"));
  server.route("GET", "/stacked", coded(gz, "gzip, br"));
  server.route("GET", "/corrupt", coded("not compressed at all", "gzip"));
  server.route("GET", "/truncated", coded(gz.substr(0, gz.size() / 2), "gzip"));
  struct Case {
    const char* path;
    const char* text;
  };
  const Case cases[] = {
      {"/br", "the content coding 'br', which this client does not decode"},
      {"/stacked", "more than one content coding ('gzip, br')"},
      {"/corrupt", "gzip-encoded response body from"},
      {"/truncated", "ended before its compressed data did"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto message = expect_error<net::ProtocolError>(get_error(server, c.path));
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
  }
}

TEST(ContentCoding, RepliesForOtherConsumersPassAsTheyCome) {
  FakeServer server;
  const std::string gz = compressed(kJson, kGzip);
  server.route("GET", "/own", coded(gz, "gzip"));
  server.route("HEAD", "/head", coded("", "br"));
  server.route("GET", "/no-content", coded("", "br", 204));
  server.route("GET", "/not-modified", coded("", "gzip", 304));
  server.route("GET", "/empty", coded("", "gzip"));
  server.route("GET", "/range", coded("{", "identity", 206));

  // A caller that asks for codings itself gets the body as it was sent.
  auto own = get(server, "/own", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(own.body, gz);
  EXPECT_EQ(own.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip");
  EXPECT_EQ(get(server, "/head", {}, {}, "HEAD").status, 200);
  EXPECT_EQ(get(server, "/no-content").status, 204);
  EXPECT_EQ(get(server, "/not-modified").status, 304);
  EXPECT_EQ(get(server, "/empty").body, "");
  // A range is asked for unencoded: a piece of a coded body cannot be decoded alone.
  EXPECT_EQ(get(server, "/range", {{"Range", "bytes=0-0"}}).body, "{");
  EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "identity");
}

}  // namespace QORV_UNITY_ID
