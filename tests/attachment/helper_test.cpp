#include <string>

#include <gtest/gtest.h>

#include "qorv_zavodizod/schema/attachment/helper.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_zavodizod::schema::redact_url;
using qorv_zavodizod::schema::truncate_text;

TEST(RedactUrl, WorkedExamples) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://HOST:8443/api/files?q=1#top", "https://host:8443/api/files"},
      {"HTTPS://Host/Path", "https://host/Path"},
      {"https://host", "https://host"},
      {"https://host/?q=1", "https://host/"},
      {"ftp://anonymous@host/pub/list.txt", "ftp://***@host/pub/list.txt"},
      {"https://@host/p", "https://host/p"},
      {"http://[::1]:8080/health", "http://::1:8080/health"},
      {"https://files/report.pdf;v=2", "https://files/report.pdf"},
      {"https://files/a;v=2/b.pdf", "https://files/a;v=2/b.pdf"},
      {"http://host:0/x", "http://host/x"},
      {"http://host:080/x", "http://host:80/x"},
      {"file:///tmp/a.png", "file:///tmp/a.png"},
      {"urn:isbn:12345", "urn://isbn:12345"},
      {"host:8080/x", "host://8080/x"},
      {"//host/path", "//host/path"},
      {"http://host:port/x", "http://host:port/x"},
      {"http://host:65536/x", "http://host:65536/x"},
      {"http://[::1/x", "http://[::1/x"},
      // User information in any form gives one marker.
      {"https://user:secret@host/p", "https://***@host/p"},
      {"https://:secret@host/p", "https://***@host/p"},
      {"https://user@host/p", "https://***@host/p"},
      {"http://host:80/x", "http://host:80/x"},
      {"https://HOST/%7Euser/Doc", "https://host/%7Euser/Doc"},
      {"http://[FE80::1%25Eth0]:8080/", "http://fe80::1%25Eth0:8080/"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_url(input), expected) << input;
}

TEST(RedactUrl, UnsplittableUrlsStillLoseTheirSecrets) {
  // A bad port or an unmatched bracket keeps the text, but never its credentials or query.
  EXPECT_EQ(redact_url("http://user:pw@host:99999/p?token=abc#f"), "http://***@host:99999/p");
  EXPECT_EQ(redact_url("http://user:pw@[::1/x?sig=1"), "http://***@[::1/x");
  EXPECT_EQ(redact_url("//user:pw@host/path?token=1"), "//***@host/path");
  EXPECT_EQ(redact_url("not a url ? maybe"), "not a url ");
}

TEST(RedactUrl, BoundsTheResult) {
  const std::string url = "https://host/" + std::string(60, 'a');
  const std::string out = redact_url(url);
  EXPECT_EQ(out, url.substr(0, 50) + "...");
  EXPECT_EQ(out.size(), 53u);
  EXPECT_EQ(redact_url(url, 10), "https://ho...");
}

TEST(TruncateText, CutsByCodePoints) {
  EXPECT_EQ(truncate_text("abcde", 5), "abcde");
  EXPECT_EQ(truncate_text("abcdef", 5), "abcde...");
  EXPECT_EQ(truncate_text("", 0), "");
  EXPECT_EQ(truncate_text("a", 0), "...");
  EXPECT_EQ(truncate_text("\xC3\xA9t\xC3\xA9", 3), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(truncate_text("\xC3\xA9t\xC3\xA9s", 2), "\xC3\xA9t...");
  EXPECT_EQ(truncate_text("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80...");
}

}  // namespace

}  // namespace QORV_UNITY_ID
