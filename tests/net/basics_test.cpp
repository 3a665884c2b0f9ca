#include <gtest/gtest.h>

#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/headers.hpp"
#include "qorv_core/net/multipart.hpp"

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
