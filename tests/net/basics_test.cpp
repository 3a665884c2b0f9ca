#include <gtest/gtest.h>

#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/headers.hpp"
#include "qorv_core/net/http_parser.hpp"
#include "qorv_core/net/multipart.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace net = qorv_core::net;

TEST(Headers, LookupIgnoresCaseAndKeepsRepeats) {
  net::Headers h{{"Content-Type", "application/json"}, {"Set-Cookie", "a=1"}};
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("content-type"), "application/json");
  EXPECT_EQ(h.get_all("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  h.set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.get_all("set-cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_EQ(h.begin()[1].first, "Set-Cookie");  // position of the first kept
  EXPECT_TRUE(h.erase("Content-type"));
  EXPECT_FALSE(h.contains("content-type"));
}

TEST(RedactUrl, RemovesUserInfoQueryValuesAndFragment) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/chat", "https://api.example.com/v1/chat"},
      {"https://user:sk-secret@api.example.com/v1", "https://[REDACTED]@api.example.com/v1"},
      {"https://h.example/v1beta/models/m:generate?key=AIzaSECRET&alt=sse",
       "https://h.example/v1beta/models/m:generate?key=[REDACTED]&alt=[REDACTED]"},
      {"http://h/p?flag#frag-token", "http://h/p?flag"},
      {"not a url?token=sk-secret", "not a url?[REDACTED]"},
      {"weird://u:sk-secret@h x/p?k=v", "weird://[REDACTED]@h x/p?[REDACTED]"},
  };
  for (const auto& c : cases) {
    std::string r = net::redact_url(c.in);
    EXPECT_EQ(r, c.out) << c.in;
    EXPECT_EQ(r.find("secret"), std::string::npos);
    EXPECT_EQ(r.find("SECRET"), std::string::npos);
  }
}

TEST(NetworkErrors, KindsLetCallersTellThemApart) {
  net::TransportTimeoutError timeout("t");
  EXPECT_NE(dynamic_cast<const qorv_core::TimeoutError*>(&timeout), nullptr);
  EXPECT_TRUE(timeout.retryable());
  net::TlsError tls("x");
  EXPECT_NE(dynamic_cast<const net::ConnectionError*>(&tls), nullptr);
  EXPECT_FALSE(tls.retryable());
  EXPECT_TRUE(net::StreamCutError().class_info().is_a(net::NetworkError::static_class_info()));

  net::HttpStatusError e(429, "Too Many Requests", net::Headers{{"Retry-After", "2"}}, R"({"error":{}})");
  EXPECT_EQ(e.status(), 429);
  EXPECT_EQ(e.headers().get("retry-after"), "2");
  EXPECT_EQ(e.body(), R"({"error":{}})");
  EXPECT_EQ(e.class_name(), "HttpStatusError");
  EXPECT_TRUE(e.retryable());
  EXPECT_FALSE(net::HttpStatusError(404, "", {}, "").retryable());
}

TEST(Multipart, EncodesFieldsAndFiles) {
  net::MultipartForm form("XyZ");
  form.add_field("purpose", "batch").add_file("file", "in \"a\".jsonl", "application/jsonl", "{}\n{}\n");
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(form.encode(),
            "--XyZ\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nbatch\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"in %22a%22.jsonl\"\r\n"
            "Content-Type: application/jsonl\r\n\r\n{}\n{}\n\r\n--XyZ--\r\n");
  net::MultipartForm clash("b");
  clash.add_field("x", "a\r\n--b\r\n");
  EXPECT_THROW(clash.encode(), qorv_core::ValueError);
  EXPECT_NE(net::MultipartForm().boundary(), net::MultipartForm().boundary());
}

TEST(HttpResponseParser, FramingAndReuse) {
  struct Case {
    const char* name;
    std::string raw;
    bool head;
    bool needs_eof;
    int status;
    std::string body;
    bool keep_alive;
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", false, false, 200, "hi", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n1\r\n!\r\n0\r\n\r\n", false, false,
       200, "hi!", true},
      {"close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", false, false, 200, "x", false},
      {"http/1.0 until eof", "HTTP/1.0 200 OK\r\n\r\nall of it", false, true, 200, "all of it", false},
      {"interim skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false, false,
       201, "", true},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", true, false, 200, "", true},
      {"trailing bytes", "HTTP/1.1 204 No Content\r\n\r\nextra", false, false, 204, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.raw.size()}) {
      net::HttpResponseParser parser({}, c.head);
      std::string body;
      for (std::size_t pos = 0; pos < c.raw.size(); pos += step) {
        parser.feed(std::string_view(c.raw).substr(pos, step));
        body += parser.take_body();
      }
      EXPECT_EQ(parser.done(), !c.needs_eof);
      if (c.needs_eof) parser.feed_eof();
      body += parser.take_body();
      EXPECT_TRUE(parser.done());
      EXPECT_EQ(parser.status(), c.status);
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(parser.keep_alive(), c.keep_alive);
    }
  }
  net::HttpResponseParser limited({.max_header_bytes = 64 * 1024, .max_body_bytes = 4});
  EXPECT_THROW(limited.feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"), net::ProtocolError);
}

// The client drops the header fields once it has copied them: the body, its framing and the
// connection's reuse must not depend on them.
TEST(HttpResponseParser, HeaderFieldsDroppedAfterTheHeaderChangeNothingElse) {
  struct Case {
    const char* name;
    std::string head;
    std::string rest;
    std::string body;
    bool keep_alive;
  };
  const std::vector<Case> cases = {
      {"chunked with trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n", "abcde", true},
      {"length, close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\n", "wxyz", "wxyz",
       false},
      {"http/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n", "ok",
       "ok", true},
      {"http/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n", "ok", "ok", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::HttpResponseParser parser;
    parser.feed(c.head);
    ASSERT_TRUE(parser.header_done());
    const net::Headers headers = parser.headers();
    EXPECT_FALSE(headers.empty());
    parser.drop_header_fields();
    EXPECT_TRUE(parser.headers().empty());
    std::string body;
    for (char ch : c.rest) {
      parser.feed(std::string_view(&ch, 1));
      body += parser.take_body();
    }
    EXPECT_TRUE(parser.done());
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(parser.status(), 200);
    EXPECT_EQ(parser.reason(), "OK");
    EXPECT_EQ(parser.keep_alive(), c.keep_alive);
  }
}

}  // namespace QORV_UNITY_ID
