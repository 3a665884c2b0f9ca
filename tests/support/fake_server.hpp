// Scriptable HTTP/1.1 + WebSocket server on 127.0.0.1 for end-to-end tests. Runs its own
// io_context thread; optional TLS with a CA made at start-up.
//
//   qorv_test::FakeServer server;
//   server.route("POST", "/v1/chat/completions", Reply::json({{"id", "x"}}));
//   ... client.request({.method = "POST", .url = server.url("/v1/chat/completions")}) ...
//   EXPECT_EQ(server.requests().at(0).json().at("model"), "m");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "qorv_core/net/headers.hpp"
#include "qorv_core/net/http.hpp"

namespace qorv_test {

using qorv_core::net::Headers;
using qorv_core::net::WebSocketMessage;

struct MultipartPart {
  std::string name;
  std::string filename;
  std::string content_type;
  Headers headers;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  Headers headers;
  std::string body;
  std::vector<MultipartPart> parts;  // for multipart/form-data bodies

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  std::optional<std::string> query_param(std::string_view name) const;
  const MultipartPart* part(std::string_view name) const;
  boost::json::value json() const;
};

// The test data folder (recorded/, aws-sigv4/, jose-cookbook/, openai-openapi/, provider-schemas/):
// the folder $QORV_TEST_FIXTURES names when it is set, read at run time, else tests/fixtures.
std::string fixtures_dir();
// The path of a file under fixtures_dir(); throws naming the path when the file is missing, so a
// test whose data is absent fails.
std::string fixture_path(std::string_view relative);

// One recorded provider exchange (a line of fixture_path("recorded/<api>.jsonl")).
struct RecordedExchange {
  std::string source;
  std::string api;
  std::string method;
  std::string path;  // with query
  std::optional<std::string> request_body;
  int status = 200;
  std::string content_type;
  std::string body;  // decoded bytes
};

// Every exchange of one fixture file (e.g. "anthropic_messages"); throws when it is missing.
std::vector<RecordedExchange> load_recorded(std::string_view api_file);
// Every exchange of a JSON Lines file of the recorded layout at `path`.
std::vector<RecordedExchange> load_exchanges(const std::string& path);
// The exchanges of `api_file` among the reply shapes kept with the tests' sources (hand-written
// in the shapes other recordings hold), whatever set of recordings the fixtures folder holds.
std::vector<RecordedExchange> load_reply_shapes(std::string_view api_file);

struct Chunk {
  std::string data;
  std::chrono::milliseconds delay{0};  // before this chunk
};

struct Reply {
  enum class End { complete, cut, stall };

  int status = 200;
  std::string reason;  // standard text when empty
  Headers headers;
  std::string body;
  // When non-empty the body goes out chunked, after `body` (if any), each chunk after its delay.
  std::vector<Chunk> chunks;
  std::chrono::milliseconds first_byte_delay{0};
  // cut: close the connection before the body is complete; stall: stop sending and keep the
  // connection open until the client leaves. Without chunks, half of `body` is sent first.
  End end = End::complete;
  // Written verbatim instead of a response; the connection closes afterwards.
  std::optional<std::string> raw;
  bool close = false;  // announce "Connection: close" and close after the reply
  bool drop = false;   // close after the reply without announcing it (a stale kept-alive connection)

  static Reply json(const boost::json::value& body, int status = 200);
  static Reply text(std::string body, std::string content_type = "text/plain", int status = 200);
  // An event stream: one chunk per frame, each after `delay`.
  static Reply sse(const std::vector<std::string>& frames, std::chrono::milliseconds delay = {});
  static Reply redirect(std::string location, int status = 302);
  static Reply raw_bytes(std::string bytes);
  // The recorded response; event streams go out chunked, a few frames per chunk.
  static Reply replay(const RecordedExchange& exchange);

  Reply& with_header(std::string name, std::string value);
  Reply& delayed(std::chrono::milliseconds first_byte);
  Reply& cut();
  Reply& stall();
};

// One event-stream frame: optional "event:" line, one "data:" line per line of data, blank line.
std::string sse_frame(std::string_view data, std::string_view event = {}, std::string_view eol = "\n");

// The data of each event-stream frame of a body, as the library's parser reads it; a last frame
// without its closing blank line counts too.
std::vector<std::string> sse_data(std::string_view body);

struct WsReply {
  std::vector<WebSocketMessage> send;
  bool close = false;  // close the connection after sending
  int close_code = 1000;
  std::string close_reason{};
  // Stop reading after sending, the connection left open: pings go unanswered (a dead peer).
  bool deaf = false;
  // With `close`: send the close frame, then end the TCP connection at once without waiting for
  // the client's answer, either without TLS close_notify (drop) or with a TCP reset (reset); or
  // end it `hold_for` later without reading meanwhile (hold).
  enum class AfterClose { handshake, drop, reset, hold };
  AfterClose after_close = AfterClose::handshake;
  std::chrono::milliseconds hold_for{200};
  // After sending: end the TCP connection without a close frame, with a FIN (over TLS without
  // close_notify) or with a TCP reset.
  enum class Cut { none, fin, reset };
  Cut cut = Cut::none;
  // After sending: the client's close frame is answered by hand with a close frame of this
  // payload (code bytes, then reason, as given, valid or not), and the TCP connection is then
  // left open until the client ends it (60 s at most).
  std::optional<std::string> close_answer{};
};

using Handler = std::function<Reply(const RecordedRequest&)>;
using WsHandler = std::function<WsReply(const WebSocketMessage&)>;

class FakeServer {
 public:
  struct Options {
    bool tls = false;
    // Names on the server certificate.
    std::vector<std::string> hosts{"localhost", "127.0.0.1"};
    // The loopback address listened on ("::1" for IPv6).
    std::string bind_address = "127.0.0.1";
  };

  FakeServer();
  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Routes match method ("*" for any) and path (without query). Unrouted requests get 404.
  void route(std::string method, std::string path, Reply reply);
  // Replies in turn; the last one repeats.
  void route(std::string method, std::string path, std::vector<Reply> replies);
  void route(std::string method, std::string path, Handler handler);
  // WebSocket endpoint: `greeting` goes out on accept, then the handler answers each message.
  void websocket(std::string path, WsHandler handler, std::vector<WebSocketMessage> greeting = {});

  std::uint16_t port() const;
  // "http(s)://<bind address>:<port><path>", an IPv6 address in brackets.
  std::string url(std::string_view path = "") const;
  const std::string& ca_pem() const;
  // Client options that trust this server's CA and send requests for `hosts` (host or
  // host:port) to this server.
  qorv_core::net::HttpClientOptions client_options(const std::vector<std::string>& hosts = {}) const;

  std::vector<RecordedRequest> requests() const;
  std::vector<WebSocketMessage> ws_received() const;
  // How each ended WebSocket connection ended, in order: the code of the client's close frame, or
  // 1006 when the connection ended without one.
  std::vector<int> ws_close_codes() const;
  std::size_t connections_accepted() const;
  std::size_t connections_ended() const;
  // Waits until at least n connections have ended; false on timeout.
  bool wait_ended(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qorv_test
