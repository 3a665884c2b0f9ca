#include "http_transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::schema {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

template <class Stream>
qorv_core::Task<OAuthCredentials::HttpResponse> exchange(Stream& stream, http::request<http::string_body>& req) {
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  co_await http::async_read(stream, buffer, res, asio::use_awaitable);
  co_return OAuthCredentials::HttpResponse{static_cast<int>(res.result_int()), std::move(res.body())};
}

qorv_core::Task<OAuthCredentials::HttpResponse> post_form(std::string url_text, std::string body,
                                                          std::chrono::milliseconds timeout) {
  auto url = boost::urls::parse_absolute_uri(url_text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https"))
    throw exceptions::ZavodizodValueError("The token URL is not an http or https URL. Set a valid token URL and retry.");
  const bool tls = url->scheme() == "https";
  std::string host(url->encoded_host());
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string port = url->has_port() ? std::string(url->port()) : (tls ? "443" : "80");
  std::string target(url->encoded_target());
  if (target.empty()) target = "/";

  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, url->encoded_host_and_port());
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = std::move(body);
  req.prepare_payload();

  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
  if (!tls) {
    beast::tcp_stream stream(executor);
    stream.expires_after(timeout);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    auto response = co_await exchange(stream, req);
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return response;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(executor, ctx);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    throw beast::system_error(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  beast::get_lowest_layer(stream).expires_after(timeout);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  auto response = co_await exchange(stream, req);
  co_return response;
}

}  // namespace

OAuthCredentials::Transport default_http_transport(std::chrono::milliseconds timeout) {
  return [timeout](const std::string& url, const std::string& body) { return post_form(url, body, timeout); };
}

}  // namespace qorv_zavodizod::schema
