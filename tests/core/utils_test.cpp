#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/str_enum.hpp"
#include "qorv_core/testing.hpp"
#include "qorv_core/utils.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace qc = qorv_core;
namespace json = boost::json;

namespace {
QORV_STR_ENUM(Role, (SYSTEM, "system"), (USER, "user"));
enum class SizeUnit : std::int64_t { BYTES = 1, KB = 1024, MB = 1024 * 1024 };
}  // namespace

TEST(ValidateEnum, TextEnumerationAcceptsMembersAndExactTexts) {
  EXPECT_EQ(qc::validate_enum(Role::USER), Role::USER);
  EXPECT_EQ(qc::validate_enum<Role>("system"), Role::SYSTEM);
  for (const char* bad : {"User", "SYSTEM", "", "assistant"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(qc::validate_enum<Role>(bad), qc::ValueError);
  }
  try {
    qc::validate_enum<Role>("User");
  } catch (const std::exception& e) {
    EXPECT_NE(dynamic_cast<const qc::ValueErrorKind*>(&e), nullptr);
  }
}

TEST(ValidateEnum, IntegerEnumeration) {
  const auto kUnits = {SizeUnit::BYTES, SizeUnit::KB, SizeUnit::MB};
  EXPECT_EQ(qc::validate_enum<SizeUnit>(1024, kUnits, "SizeUnit"), SizeUnit::KB);
  EXPECT_EQ(qc::validate_enum(SizeUnit::MB, kUnits, "SizeUnit"), SizeUnit::MB);
  EXPECT_EQ(qc::validate_enum(5, {1, 5}, "Level"), 5);
  try {
    qc::validate_enum<SizeUnit>(1000, kUnits, "SizeUnit");
    ADD_FAILURE() << "accepted";
  } catch (const qc::ValueError& e) {
    EXPECT_EQ(e.message(), "1000 is not a valid SizeUnit; allowed values: 1, 1024, 1048576");
  }
  EXPECT_THROW(qc::validate_enum(static_cast<SizeUnit>(3), kUnits), qc::ValueError);
  EXPECT_THROW(qc::validate_enum(0, {1, 5}), qc::ValueError);
}

TEST(IsValidUrl, AcceptsPublicHttpUrls) {
  for (const char* url : {
           "https://example.com",
           "http://example.com:8080/path?q=1#frag",
           "HTTPS://EXAMPLE.COM/",
           "https://example.com.",
           "https://sub_domain.example.com/a/b",
           "https://xn--bcher-kva.example/",
           "https://8.8.8.8/",
           "https://172.32.0.1/",
           "https://1.1.1.1:443",
           "https://[2606:4700:4700::1111]/",
           "https://[::ffff:8.8.8.8]/",
           "https://[64:ff9b::808:808]/",
           "https://localhost.example.com/",
       }) {
    EXPECT_TRUE(qc::is_valid_url(url)) << url;
  }
}

TEST(IsValidUrl, RefusesOtherSchemesMalformedAndLocalTargets) {
  for (const char* url : {
           // malformed or wrong scheme
           "", "example.com", "//example.com", "ftp://example.com", "file:///etc/passwd", "javascript:alert(1)",
           "data:text/plain,hi", "http://", "http:///path", " https://example.com", "https://exa mple.com",
           "https://example.com\n", "https://a..b.com", "https://ex%00ample.com", "https://example.com:0",
           "https://example.com:65536", "https://example.com:99999", "http://[v1.fe80::a]/", "http://[fe80::1%25eth0]/",
           // user-info
           "https://user:pass@example.com", "https://user@example.com", "https://@example.com",
           // loopback names
           "http://localhost", "http://LOCALHOST:8080", "http://api.localhost/", "http://localhost./",
           "https://%6c%6fcalhost/",
           // IPv4 literals and numeric forms
           "http://127.0.0.1", "http://127.1", "http://2130706433", "http://0x7f000001", "http://0x7f.0.0.1",
           "http://0177.0.0.1", "http://0.0.0.0", "http://0", "http://10.1.2.3", "http://172.16.0.1",
           "http://172.31.255.255", "http://192.168.1.1", "http://169.254.169.254/latest/meta-data",
           "http://100.64.0.1", "http://224.0.0.1", "http://255.255.255.255", "http://example.123",
           // IPv6 literals
           "http://[::1]", "http://[::]", "http://[::ffff:127.0.0.1]", "http://[::ffff:10.0.0.1]",
           "http://[::ffff:7f00:1]", "http://[::127.0.0.1]", "http://[fe80::1]", "http://[fc00::1]",
           "http://[fd12:3456::1]", "http://[ff02::1]", "http://[64:ff9b::a00:1]", "http://[2002:7f00:1::]",
           "http://[2001:db8::1]",
       }) {
    EXPECT_FALSE(qc::is_valid_url(url)) << url;
  }
}

TEST(IsValidUrl, LoopbackOnlyWhileTestGuardIsAlive) {
  const std::vector<std::string> loopback = {"http://127.0.0.1:8080/x", "http://localhost:1234", "http://[::1]:80/",
                                             "http://[::ffff:127.0.0.1]/", "http://api.localhost/"};
  const std::vector<std::string> never = {"http://10.0.0.1/", "http://0.0.0.0/", "http://user@localhost/",
                                          "file://localhost/etc/passwd"};
  {
    qc::testing::AllowLoopbackUrls allow;
    for (const auto& url : loopback) EXPECT_TRUE(qc::is_valid_url(url)) << url;
    for (const auto& url : never) EXPECT_FALSE(qc::is_valid_url(url)) << url;
  }
  for (const auto& url : loopback) EXPECT_FALSE(qc::is_valid_url(url)) << url;
}

TEST(GetValueRepr, ShortValuesMatchReprAndLongTextsAreCut) {
  const json::value small = {{"a", 1}, {"b", json::array{"x", nullptr, 1.0}}};
  EXPECT_EQ(qc::get_value_repr(small), "{'a': 1, 'b': ['x', None, 1.0]}");

  // Code points are counted, not bytes.
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "\u00e9";
  std::string kept;
  for (int i = 0; i < 200; ++i) kept += "\u00e9";
  EXPECT_EQ(qc::get_value_repr(json::value{{"k", long_text}}), "{'k': '" + kept + "'...(+50 chars)}");
}

TEST(GetValueRepr, WholeResultIsCappedAtACharacterBoundary) {
  json::array big;
  for (int i = 0; i < 200; ++i) big.emplace_back("\u65e5\u672c\u8a9e text");
  const std::string out = qc::get_value_repr(big);
  const std::string marker = "...(truncated)";
  ASSERT_GT(out.size(), marker.size());
  EXPECT_LE(out.size(), qc::kValueReprMaxChars + marker.size());
  EXPECT_EQ(out.substr(out.size() - marker.size()), marker);
  // Every byte before the marker decodes as valid UTF-8.
  const std::string body = out.substr(0, out.size() - marker.size());
  for (std::size_t pos = 0; pos < body.size();) {
    const char32_t cp = qc::pyrepr::decode_next(body, pos);
    ASSERT_FALSE(cp >= 0xDC80 && cp <= 0xDCFF) << "cut inside a character at " << pos;
  }
}

TEST(CheckOptionalPackages, RefusesUnknownAndHonoursOverrides) {
  try {
    qc::check_optional_packages("soundlib", std::nullopt, "audio");
    ADD_FAILURE() << "accepted";
  } catch (const qc::OptionalPackageError& e) {
    EXPECT_EQ(e.message(),
              "The optional package 'soundlib' is not available in this build; enable the 'audio' extra to use it.");
    EXPECT_EQ(*e.debug_info().find("extras"), "audio");
  }
  try {
    qc::check_optional_packages("imagelib", std::string("imagelib is required to resize images."), "image");
    ADD_FAILURE() << "accepted";
  } catch (const qc::OptionalPackageError& e) {
    EXPECT_EQ(e.message(), "imagelib is required to resize images.");
  }
  EXPECT_THROW(qc::check_optional_packages("x.y"), qc::OptionalPackageError);

  {
    qc::testing::OptionalPackageOverride pkg("soundlib", true);
    EXPECT_NO_THROW(qc::check_optional_packages("soundlib"));
    EXPECT_NO_THROW(qc::check_optional_packages("soundlib.codecs"));  // parent package counts
    {
      qc::testing::OptionalPackageOverride sub("soundlib.codecs", false);
      EXPECT_THROW(qc::check_optional_packages("soundlib.codecs"), qc::OptionalPackageError);
      EXPECT_NO_THROW(qc::check_optional_packages("soundlib"));
    }
    EXPECT_NO_THROW(qc::check_optional_packages("soundlib.codecs"));
  }
  EXPECT_THROW(qc::check_optional_packages("soundlib"), qc::OptionalPackageError);
}

TEST(Cosine, SimilaritiesInCandidateOrder) {
  const std::vector<double> q = {1.0, 2.0, 3.0};
  const auto r = qc::cosine(q, {{2.0, 4.0, 6.0}, {-1.0, -2.0, -3.0}, {3.0, 0.0, -1.0}, {0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}});
  ASSERT_EQ(r.size(), 5u);
  EXPECT_DOUBLE_EQ(r[0], 1.0);
  EXPECT_DOUBLE_EQ(r[1], -1.0);
  EXPECT_DOUBLE_EQ(r[2], 0.0);
  EXPECT_EQ(r[3], 0.0);
  EXPECT_NEAR(r[4], 1.0 / std::sqrt(14.0), 1e-15);

  // Zero query, and magnitudes whose squares would overflow or underflow.
  EXPECT_EQ(qc::cosine({0.0, 0.0}, {{1.0, 2.0}}), std::vector<double>{0.0});
  EXPECT_DOUBLE_EQ(qc::cosine({1e200, 1e200}, {{3e200, 3e200}})[0], 1.0);
  EXPECT_DOUBLE_EQ(qc::cosine({1e-200, 0.0}, {{5e-300, 0.0}})[0], 1.0);
  EXPECT_EQ(qc::cosine({}, {{}}), std::vector<double>{0.0});
}

TEST(Cosine, RefusesEmptyCandidatesAndLengthMismatch) {
  EXPECT_THROW(qc::cosine({1.0}, {}), qc::ValueError);
  try {
    qc::cosine({1.0, 2.0}, {{1.0, 2.0}, {1.0}});
    ADD_FAILURE() << "accepted";
  } catch (const qc::ValueError& e) {
    EXPECT_EQ(e.message(), "Candidate vector 1 has length 1, but the query vector has length 2.");
  }
}

}  // namespace QORV_UNITY_ID
