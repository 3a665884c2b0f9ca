#include <gtest/gtest.h>

#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/utils/openai.hpp"
#include "qorv_zavodizod/utils/openrouter.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace u = qorv_zavodizod::utils;
using u::AnyMap;
using u::Value;

TEST(OpenAIHelpers, CoerceStatusCode) {
  const std::pair<Value, std::optional<std::int64_t>> cases[] = {
      {429, 429},       {"429", 429},          {"0429", 429},        {true, std::nullopt}, {false, std::nullopt},
      {"429 ", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {"", std::nullopt}, {429.0, std::nullopt},
      {0, 0},           {-5, -5},              {Value(), std::nullopt}, {"4.2", std::nullopt},
      {"99999999999999999999", std::nullopt},  {AnyMap{}, std::nullopt}, {u::ValueList{429}, std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(u::coerce_openai_status_code(value), expected) << value.repr();
}

TEST(OpenAIHelpers, EmbeddedError) {
  const auto bare = u::build_openai_embedded_error(std::nullopt, Value());
  EXPECT_STREQ(bare.what(), "The model provider reported an error in the response.");
  EXPECT_FALSE(bare.status_code);
  EXPECT_STREQ(u::build_openai_embedded_error("", Value()).what(), u::EMBEDDED_ERROR_DEFAULT_MESSAGE.data());

  const auto from_code = u::build_openai_embedded_error("down", 503);
  EXPECT_STREQ(from_code.what(), "down");
  EXPECT_EQ(from_code.status_code, 503);
  EXPECT_EQ(from_code.code, Value(503));

  const auto both = u::build_openai_embedded_error("slow", "rate_limit_exceeded", "429", AnyMap{{"k", 1}});
  EXPECT_EQ(both.status_code, 429);
  EXPECT_EQ(both.code, Value("rate_limit_exceeded"));
  EXPECT_EQ(both.body, Value(AnyMap{{"k", 1}}));

  EXPECT_EQ(u::build_openai_embedded_error("x", 500, 0).status_code, 500);
  EXPECT_FALSE(u::build_openai_embedded_error("x", "bad", "worse").status_code);
  // A plain error, not a library error.
  const std::runtime_error& plain = both;
  EXPECT_EQ(dynamic_cast<const qorv_core::BaseError*>(&plain), nullptr);
}

TEST(OpenAIHelpers, ModelIdPath) {
  const std::string url(qorv_zavodizod::constants::OPENAI_DEFAULT_URL);
  EXPECT_FALSE(u::get_openai_model_id_path(url));
  EXPECT_FALSE(u::get_openai_model_id_path(url + "/"));
  EXPECT_FALSE(u::get_openai_model_id_path(url + "///"));
  EXPECT_EQ(u::get_openai_model_id_path("HTTPS://API.OPENAI.COM/V1/"), "HTTPS://API.OPENAI.COM/V1/");
  EXPECT_EQ(u::get_openai_model_id_path("https://proxy.example/v1//"), "https://proxy.example/v1//");
}

TEST(OpenRouterHelpers, ProviderConfig) {
  EXPECT_EQ(u::build_openrouter_provider_config("anthropic"), Value(AnyMap{{"order", u::ValueList{"anthropic"}}}));
  EXPECT_EQ(u::build_openrouter_provider_config(u::ValueList{}), Value(AnyMap{{"order", u::ValueList{}}}));
  EXPECT_TRUE(u::build_openrouter_provider_config(Value()).is_null());
  const Value prefs = AnyMap{{"allow_fallbacks", false}};
  EXPECT_EQ(u::build_openrouter_provider_config(prefs), prefs);
}

}  // namespace QORV_UNITY_ID
