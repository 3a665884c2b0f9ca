#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/utils/io_utils.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace u = qorv_zavodizod::utils;
namespace ex = qorv_zavodizod::exceptions;

namespace {

// A 1x1 PNG image.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

bool is_text(const u::Base64Result& r, std::string_view original) {
  return std::holds_alternative<std::string>(r) && std::get<std::string>(r) == original;
}

std::vector<std::uint8_t> bytes_of(const u::Base64Result& r) { return std::get<std::vector<std::uint8_t>>(r); }

}  // namespace

TEST(Base64ToBytes, MediaComesBackAsBytes) {
  const auto png = u::base64_to_bytes(kPng);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(png));
  EXPECT_EQ(bytes_of(png).size(), 70u);
  EXPECT_EQ(bytes_of(png)[1], 'P');
  EXPECT_TRUE(is_text(u::base64_to_bytes(kPng, std::vector<std::string>{"audio/*"}), kPng));
  EXPECT_TRUE(is_text(u::base64_to_bytes(kPng, std::vector<std::string>{"IMAGE/*"}), kPng));
  EXPECT_TRUE(is_text(u::base64_to_bytes(kPng, std::vector<std::string>{}), kPng));
  EXPECT_FALSE(is_text(u::base64_to_bytes(kPng, std::vector<std::string>{"*"}), kPng));
  EXPECT_FALSE(is_text(u::base64_to_bytes(kPng, std::vector<std::string>{"image/[a-p]n?"}), kPng));
}

TEST(Base64ToBytes, TextComesBackUnchanged) {
  // Decodes, but is no media: text under the default patterns, bytes without patterns.
  EXPECT_TRUE(is_text(u::base64_to_bytes("abcd"), "abcd"));
  EXPECT_EQ(bytes_of(u::base64_to_bytes("abcd", std::nullopt)).size(), 3u);
  EXPECT_TRUE(is_text(u::base64_to_bytes(""), ""));
  EXPECT_TRUE(bytes_of(u::base64_to_bytes("", std::nullopt)).empty());

  qorv_core::testing::LogCapture logs;
  const std::string wrapped = std::string(kPng.substr(0, 76)) + "\n" + std::string(kPng.substr(76));
  for (const std::string& bad :
       {wrapped, " " + std::string(kPng), std::string("ab-_"), std::string("abc"), std::string("abcde"),
        std::string("ab=c"), std::string("=abc"), std::string("ab==="), std::string("YQ==YQ=="),
        "data:image/png;base64," + std::string(kPng), std::string("caf\xc3\xa9")}) {
    EXPECT_TRUE(is_text(u::base64_to_bytes(bad, std::nullopt), bad)) << bad;
  }
  EXPECT_TRUE(logs.contains("Value is not valid base64, returning original string."));
}

TEST(Base64ToBytes, NonTextIsRefused) {
  for (const u::Value& v : {u::Value(), u::Value(3), u::Value(u::ValueList{})}) {
    try {
      u::base64_to_bytes(v, std::nullopt);
      FAIL();
    } catch (const ex::ZavodizodValueError& e) {
      EXPECT_EQ(e.message(), "Input must be a string. Pass a string and retry.");
    }
  }
  EXPECT_TRUE(is_text(u::base64_to_bytes(u::Value("abcd")), "abcd"));
}

TEST(MimePatternMatch, ShellStyle) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"image/*", "image/png", true},   {"image/*", "image/", true},     {"*", "a/b", true},
      {"*png", "image/png", true},      {"image/?ng", "image/png", true}, {"image/[!a-o]ng", "image/png", true},
      {"image/[!p]ng", "image/png", false}, {"image/[^p]ng", "image/^ng", true}, {"image/[png", "image/[png", true},
      {"image/[png", "image/ppng", false}, {"image/*", "Image/png", false}, {"[]]", "]", true}, {"", "", true},
      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
  };
  for (const auto& [pattern, text, expected] : cases)
    EXPECT_EQ(u::mime_pattern_match(pattern, text), expected) << pattern << " " << text;
  // Many stars against a long near-miss: finishes (no exponential backtracking).
  EXPECT_FALSE(u::mime_pattern_match("*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(20000, 'a')));
  EXPECT_TRUE(u::mime_pattern_match("*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(20000, 'a') + "b"));
}

}  // namespace QORV_UNITY_ID
