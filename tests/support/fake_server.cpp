#include "fake_server.hpp"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "qorv_core/net/sse.hpp"
#include "test_ca.hpp"

namespace qorv_test {

// HTTP clients read the proxy variables by default: a test process clears them before any test
// runs, so that no request of a test reaches a proxy of the machine running it. Tests of proxies
// set them for their own scope.
[[maybe_unused]] const bool kProxyEnvironmentCleared = [] {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "grpc_proxy", "no_grpc_proxy"})
    ::unsetenv(name);
  return true;
}();

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- records ---------------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  std::string ref = "?" + query;
  auto parsed = boost::urls::parse_relative_ref(ref);
  if (!parsed) return std::nullopt;
  for (auto p : parsed->params())
    if (p.key == name) return std::string(p.value);
  return std::nullopt;
}

const MultipartPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

boost::json::value RecordedRequest::json() const { return boost::json::parse(body); }

namespace {

std::string param(std::string_view header, std::string_view key) {
  std::size_t pos = 0;
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < header.size() && header[pos] == ' ') ++pos;
    auto eq = header.find('=', pos);
    if (eq == std::string_view::npos) break;
    if (qorv_core::net::iequals(header.substr(pos, eq - pos), key)) {
      std::string_view value = header.substr(eq + 1);
      if (!value.empty() && value.front() == '"') {
        auto close = value.find('"', 1);
        return std::string(value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      }
      return std::string(value.substr(0, value.find(';')));
    }
  }
  return {};
}

std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string_view body) {
  std::vector<MultipartPart> parts;
  std::string boundary = param(content_type, "boundary");
  if (boundary.empty()) return parts;
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    std::size_t next = body.find("\r\n" + delimiter, pos);
    if (next == std::string_view::npos) break;
    std::string_view part = body.substr(pos, next - pos);
    auto split = part.find("\r\n\r\n");
    MultipartPart out;
    std::string_view head = part.substr(0, split);
    out.data = split == std::string_view::npos ? std::string() : std::string(part.substr(split + 4));
    std::size_t line_start = 0;
    while (line_start < head.size()) {
      auto end = head.find("\r\n", line_start);
      std::string_view line = head.substr(line_start, end == std::string_view::npos ? end : end - line_start);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        out.headers.add(std::string(line.substr(0, colon)), std::string(value));
      }
      if (end == std::string_view::npos) break;
      line_start = end + 2;
    }
    if (auto cd = out.headers.get("Content-Disposition")) {
      out.name = param(*cd, "name");
      out.filename = param(*cd, "filename");
    }
    out.content_type = out.headers.get("Content-Type").value_or("");
    parts.push_back(std::move(out));
    pos = next + 2;
  }
  return parts;
}

}  // namespace

// ---- replies ---------------------------------------------------------------------------------

Reply Reply::json(const boost::json::value& body, int status) {
  Reply r;
  r.status = status;
  r.headers.add("Content-Type", "application/json");
  r.body = boost::json::serialize(body);
  return r;
}

Reply Reply::text(std::string body, std::string content_type, int status) {
  Reply r;
  r.status = status;
  r.headers.add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Reply Reply::sse(const std::vector<std::string>& frames, std::chrono::milliseconds delay) {
  Reply r;
  r.headers.add("Content-Type", "text/event-stream");
  r.headers.add("Cache-Control", "no-cache");
  for (const auto& f : frames) r.chunks.push_back(Chunk{f, delay});
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.add("Location", std::move(location));
  return r;
}

Reply Reply::raw_bytes(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}

Reply Reply::replay(const RecordedExchange& exchange) {
  Reply r;
  r.status = exchange.status;
  if (!exchange.content_type.empty()) r.headers.add("Content-Type", exchange.content_type);
  if (exchange.content_type.find("event-stream") == std::string::npos) {
    r.body = exchange.body;
    return r;
  }
  // Cut after every third blank line, so frames also straddle chunk borders.
  std::size_t start = 0, frames = 0;
  for (std::size_t pos = 0; (pos = exchange.body.find("\n\n", pos)) != std::string::npos; pos += 2) {
    if (++frames % 3 != 0) continue;
    r.chunks.push_back(Chunk{exchange.body.substr(start, pos + 1 - start), {}});
    start = pos + 1;
  }
  if (start < exchange.body.size()) r.chunks.push_back(Chunk{exchange.body.substr(start), {}});
  return r;
}

std::string fixtures_dir() {
  if (const char* dir = std::getenv("QORV_TEST_FIXTURES"); dir != nullptr && dir[0] != '\0') return dir;
  return std::string(QORV_SOURCE_DIR) + "/tests/fixtures";
}

std::string fixture_path(std::string_view relative) {
  std::string path = fixtures_dir() + "/" + std::string(relative);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error))
    throw std::runtime_error("missing fixture file " + path + " (the test data: tests/fixtures, or $QORV_TEST_FIXTURES)");
  return path;
}

std::vector<RecordedExchange> load_recorded(std::string_view api_file) {
  return load_exchanges(fixture_path("recorded/" + std::string(api_file) + ".jsonl"));
}

std::vector<RecordedExchange> load_reply_shapes(std::string_view api_file) {
  const std::string path =
      std::string(QORV_SOURCE_DIR) + "/tests/fixtures/reply_shapes/" + std::string(api_file) + ".jsonl";
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) throw std::runtime_error("missing fixture file " + path);
  return load_exchanges(path);
}

std::vector<RecordedExchange> load_exchanges(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("unreadable fixture file " + path);
  std::vector<RecordedExchange> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto row = boost::json::parse(line).as_object();
    auto text = [&](const char* key) {
      const auto* v = row.if_contains(key);
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    RecordedExchange e;
    e.source = text("source");
    e.api = text("api");
    e.method = text("method");
    e.path = text("path");
    if (const auto* rb = row.if_contains("request_body"); rb && rb->is_string()) e.request_body = std::string(rb->get_string());
    e.status = static_cast<int>(row.at("status").to_number<std::int64_t>());
    e.content_type = text("content_type");
    e.body = text("body");
    if (text("body_encoding") == "base64") {
      std::string decoded(e.body.size() / 4 * 3 + 3, '\0');
      int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                              reinterpret_cast<const unsigned char*>(e.body.data()), static_cast<int>(e.body.size()));
      if (n < 0) throw std::runtime_error("bad base64 in " + e.source);
      std::size_t pad = 0;
      for (auto it = e.body.rbegin(); it != e.body.rend() && *it == '='; ++it) ++pad;
      decoded.resize(static_cast<std::size_t>(n) - pad);
      e.body = std::move(decoded);
    }
    out.push_back(std::move(e));
  }
  return out;
}

Reply& Reply::with_header(std::string name, std::string value) {
  headers.add(std::move(name), std::move(value));
  return *this;
}
Reply& Reply::delayed(std::chrono::milliseconds first_byte) {
  first_byte_delay = first_byte;
  return *this;
}
Reply& Reply::cut() {
  end = End::cut;
  return *this;
}
Reply& Reply::stall() {
  end = End::stall;
  return *this;
}

std::string sse_frame(std::string_view data, std::string_view event, std::string_view eol) {
  std::string out;
  if (!event.empty()) out += "event: " + std::string(event) + std::string(eol);
  std::size_t start = 0;
  for (;;) {
    auto nl = data.find('\n', start);
    out += "data: " + std::string(data.substr(start, nl == std::string_view::npos ? nl : nl - start)) +
           std::string(eol);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += eol;
  return out;
}

std::vector<std::string> sse_data(std::string_view body) {
  qorv_core::net::SseParser parser;
  std::vector<qorv_core::net::SseEvent> events;
  parser.feed(body, events);
  parser.feed("\n\n", events);
  std::vector<std::string> out;
  out.reserve(events.size());
  for (auto& event : events) out.push_back(std::move(event.data));
  return out;
}

// ---- server ----------------------------------------------------------------------------------

struct FakeServer::Impl : std::enable_shared_from_this<Impl> {
  struct Route {
    Handler handler;
  };
  struct WsRoute {
    WsHandler handler;
    std::vector<WebSocketMessage> greeting;
  };

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::string ca_pem;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable ended_cv;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::map<std::string, WsRoute> ws_routes;
  std::vector<RecordedRequest> records;
  std::vector<WebSocketMessage> ws_messages;
  std::vector<int> ws_close_codes;
  std::size_t accepted = 0;
  std::size_t ended = 0;

  Handler find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = routes.find({method, path});
    if (it == routes.end()) it = routes.find({"*", path});
    return it == routes.end() ? Handler{} : it->second.handler;
  }

  RecordedRequest record(const http::request<http::string_body>& req) {
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    for (const auto& f : req) rec.headers.add(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    auto ct = rec.headers.get("Content-Type");
    if (ct && ct->rfind("multipart/form-data", 0) == 0) rec.parts = parse_multipart(*ct, rec.body);
    std::lock_guard lock(mutex);
    records.push_back(rec);
    return rec;
  }

  // Waits for `d`; false when the peer closed (or sent something) meanwhile.
  template <class Stream>
  asio::awaitable<bool> pause(Stream& stream, std::chrono::milliseconds d) {
    using namespace asio::experimental::awaitable_operators;
    if (d <= 0ms) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    char byte = 0;
    auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0;
  }

  template <class Stream>
  asio::awaitable<bool> write(Stream& stream, const std::string& data) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  // Sends the reply; false when the connection must close.
  template <class Stream>
  asio::awaitable<bool> send(Stream& stream, const Reply& reply, bool keep_alive, bool head) {
    if (reply.raw) {
      co_await write(stream, *reply.raw);
      co_return false;
    }
    if (!co_await pause(stream, reply.first_byte_delay)) co_return false;
    const bool chunked = !reply.chunks.empty();
    const bool close = reply.close || !keep_alive;
    const bool reuse = !close && !reply.drop;
    std::string reason = reply.reason.empty()
                             ? std::string(http::obsolete_reason(static_cast<http::status>(reply.status)))
                             : reply.reason;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason);
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    else out += fmt::format("Content-Length: {}\r\n", reply.body.size());
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (head) {
      if (!co_await write(stream, out)) co_return false;
      co_return reuse;
    }
    if (!chunked) {
      if (reply.end == Reply::End::complete) {
        out += reply.body;
        if (!co_await write(stream, out)) co_return false;
        co_return reuse;
      }
      out += reply.body.substr(0, reply.body.size() / 2);
      if (!co_await write(stream, out)) co_return false;
      if (reply.end == Reply::End::stall) co_await pause(stream, 24h);
      co_return false;
    }
    if (!reply.body.empty()) out += fmt::format("{:x}\r\n{}\r\n", reply.body.size(), reply.body);
    if (!co_await write(stream, out)) co_return false;
    for (const auto& chunk : reply.chunks) {
      if (!co_await pause(stream, chunk.delay)) co_return false;
      if (chunk.data.empty()) continue;
      if (!co_await write(stream, fmt::format("{:x}\r\n{}\r\n", chunk.data.size(), chunk.data))) co_return false;
    }
    if (reply.end == Reply::End::cut) co_return false;
    if (reply.end == Reply::End::stall) {
      co_await pause(stream, 24h);
      co_return false;
    }
    if (!co_await write(stream, "0\r\n\r\n")) co_return false;
    co_return reuse;
  }

  template <class Stream>
  asio::awaitable<void> serve_ws(Stream& stream, http::request<http::string_body> req) {
    WsRoute route;
    {
      std::lock_guard lock(mutex);
      auto it = ws_routes.find(std::string(req.target().substr(0, req.target().find('?'))));
      if (it == ws_routes.end()) co_return;
      route = it->second;
    }
    websocket::stream<Stream&> ws(stream);
    auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (const auto& m : route.greeting) {
      ws.binary(m.binary);
      auto [wec, n] = co_await ws.async_write(asio::buffer(m.data), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    // How the connection ended: the client's close frame, or none.
    auto ended = [&](int code) {
      std::lock_guard lock(mutex);
      ws_close_codes.push_back(code);
    };
    for (;;) {
      beast::flat_buffer buffer;
      auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (rec) {
        ended(rec == websocket::error::closed ? static_cast<int>(ws.reason().code) : 1006);
        co_return;
      }
      WebSocketMessage in{ws.got_binary(), beast::buffers_to_string(buffer.data())};
      {
        std::lock_guard lock(mutex);
        ws_messages.push_back(in);
      }
      WsReply reply = route.handler ? route.handler(in) : WsReply{};
      for (const auto& m : reply.send) {
        ws.binary(m.binary);
        auto [wec, wn] = co_await ws.async_write(asio::buffer(m.data), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (reply.cut != WsReply::Cut::none) {
        auto& socket = beast::get_lowest_layer(stream);
        boost::system::error_code ignored;
        if (reply.cut == WsReply::Cut::reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        ended(1006);
        co_return;
      }
      if (reply.close && reply.after_close != WsReply::AfterClose::handshake) {
        // A server close frame by hand (unmasked, code and reason), then the connection ends at once.
        std::string frame = "\x88";
        frame += static_cast<char>(2 + reply.close_reason.size());
        frame += static_cast<char>((reply.close_code >> 8) & 0xff);
        frame += static_cast<char>(reply.close_code & 0xff);
        frame += reply.close_reason;
        co_await write(stream, frame);
        if (reply.after_close == WsReply::AfterClose::hold) {
          asio::steady_timer hold(co_await asio::this_coro::executor, reply.hold_for);
          co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        auto& socket = beast::get_lowest_layer(stream);
        boost::system::error_code ignored;
        if (reply.after_close == WsReply::AfterClose::reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return;
      }
      if (reply.close_answer) {
        // Frames by hand from here on: the client's (masked) frames are read until its close.
        int client_code = 1006;
        for (;;) {
          unsigned char head[2];
          auto [hec, hn] = co_await asio::async_read(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
          if (hec) break;
          std::uint64_t length = head[1] & 0x7f;
          std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
          unsigned char ext[8];
          if (extra > 0) {
            auto [eec, en] = co_await asio::async_read(stream, asio::buffer(ext, extra), asio::as_tuple(asio::use_awaitable));
            if (eec) break;
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | ext[i];
          }
          unsigned char mask[4] = {0, 0, 0, 0};
          if (head[1] & 0x80) {
            auto [mec, mn] = co_await asio::async_read(stream, asio::buffer(mask), asio::as_tuple(asio::use_awaitable));
            if (mec) break;
          }
          std::string payload(static_cast<std::size_t>(length), '\0');
          auto [pec, pn] = co_await asio::async_read(stream, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
          if (pec) break;
          for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
          if ((head[0] & 0x0f) != 0x8) continue;
          client_code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                                  static_cast<unsigned char>(payload[1])
                                            : 1005;
          std::string frame = "\x88";
          frame += static_cast<char>(reply.close_answer->size());
          frame += *reply.close_answer;
          co_await write(stream, frame);
          co_await pause(stream, std::chrono::seconds(60));
          break;
        }
        ended(client_code);
        co_return;
      }
      if (reply.close) {
        websocket::close_reason why(static_cast<websocket::close_code>(reply.close_code),
                                    beast::string_view(reply.close_reason));
        auto [cec] = co_await ws.async_close(why, asio::as_tuple(asio::use_awaitable));
        ended(cec ? 1006 : static_cast<int>(ws.reason().code));
        co_return;
      }
      if (reply.deaf) {
        asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::seconds(60));
        co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1ull << 30);
      parser.header_limit(1u << 20);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto req = parser.release();
      bool ws_route = false;
      {
        std::lock_guard lock(mutex);
        ws_route = ws_routes.count(std::string(req.target().substr(0, req.target().find('?')))) > 0;
      }
      if (ws_route && websocket::is_upgrade(req)) {
        record(req);
        co_await serve_ws(stream, std::move(req));
        co_return;
      }
      RecordedRequest rec = record(req);
      Handler handler = find(rec.method, rec.path);
      Reply reply = handler ? handler(rec)
                            : Reply::json({{"error", {{"message", "No route for " + rec.method + " " + rec.path}}}}, 404);
      if (!co_await send(stream, reply, req.keep_alive(), req.method() == http::verb::head)) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (!ec) co_await serve(stream);
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
    } else {
      co_await serve(socket);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    {
      std::lock_guard lock(mutex);
      ++ended;
    }
    ended_cv.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    TestCertificates certs = make_test_certificates(impl_->options.hosts);
    impl_->ca_pem = certs.ca_pem;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certs.cert_pem));
    impl_->tls->use_private_key(asio::buffer(certs.key_pem), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address(impl_->options.bind_address), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeServer::~FakeServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeServer::route(std::string method, std::string path, Reply reply) {
  route(std::move(method), std::move(path), Handler([reply](const RecordedRequest&) { return reply; }));
}

void FakeServer::route(std::string method, std::string path, std::vector<Reply> replies) {
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  route(std::move(method), std::move(path), Handler([replies = std::move(replies), state](const RecordedRequest&) {
          std::lock_guard lock(state->first);
          std::size_t i = std::min(state->second++, replies.size() - 1);
          return replies.at(i);
        }));
}

void FakeServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{std::move(handler)};
}

void FakeServer::websocket(std::string path, WsHandler handler, std::vector<WebSocketMessage> greeting) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws_routes[std::move(path)] = Impl::WsRoute{std::move(handler), std::move(greeting)};
}

std::uint16_t FakeServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeServer::url(std::string_view path) const {
  const std::string& address = impl_->options.bind_address;
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return fmt::format("{}://{}:{}{}", impl_->tls ? "https" : "http", host, port(), path);
}

const std::string& FakeServer::ca_pem() const { return impl_->ca_pem; }

qorv_core::net::HttpClientOptions FakeServer::client_options(const std::vector<std::string>& hosts) const {
  qorv_core::net::HttpClientOptions options;
  options.ca_pem = impl_->ca_pem;
  for (const auto& host : hosts) options.connect_to[host] = fmt::format("127.0.0.1:{}", port());
  return options;
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<int> FakeServer::ws_close_codes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_close_codes;
}

std::vector<WebSocketMessage> FakeServer::ws_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_messages;
}

std::size_t FakeServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t FakeServer::connections_ended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended;
}

bool FakeServer::wait_ended(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->ended_cv.wait_for(lock, timeout, [&] { return impl_->ended >= n; });
}

}  // namespace qorv_test
