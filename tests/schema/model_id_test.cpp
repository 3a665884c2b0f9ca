#include <gtest/gtest.h>

#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"
#include "qorv_zavodizod/utils/record.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace s = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
using s::ModelId;
using s::ModelProvider;

namespace {

struct IdCase {
  std::string text;
  ModelProvider provider;
  std::optional<std::string> path;
  std::optional<std::string> name;
};

template <class F>
std::string value_error_message(F&& f) {
  try {
    f();
  } catch (const ex::ZavodizodValueError& e) {
    return e.message().value_or("");
  }
  ADD_FAILURE() << "no ZavodizodValueError";
  return {};
}

}  // namespace

TEST(ModelId, WorkedExamplesParseAndPrintBack) {
  const IdCase cases[] = {
      {"anthropic/claude-sonnet-4-20250514", ModelProvider::ANTHROPIC, std::nullopt, "claude-sonnet-4-20250514"},
      {"bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0", ModelProvider::BEDROCK, std::nullopt,
       "us.anthropic.claude-sonnet-4-20250514-v1:0"},
      {"cohere/embed-english-v3.0", ModelProvider::COHERE, std::nullopt, "embed-english-v3.0"},
      {"cohere/https://cohere.internal.example:8000/v1:my-model-name", ModelProvider::COHERE,
       "https://cohere.internal.example:8000/v1", "my-model-name"},
      {"datasaur/https://deployment.datasaur.example/api/deployment/teamId/deploymentId/", ModelProvider::DATASAUR,
       "https://deployment.datasaur.example/api/deployment/teamId/deploymentId/", std::nullopt},
      {"google/gemini-2.5-flash-lite", ModelProvider::GOOGLE, std::nullopt, "gemini-2.5-flash-lite"},
      {"huggingface/sentence-transformers/all-MiniLM-L6-v2", ModelProvider::HUGGINGFACE, std::nullopt,
       "sentence-transformers/all-MiniLM-L6-v2"},
      {"jina/jina-embeddings-v2-large", ModelProvider::JINA, std::nullopt, "jina-embeddings-v2-large"},
      {"openai/gpt-5-nano", ModelProvider::OPENAI, std::nullopt, "gpt-5-nano"},
      {"openai-chat-completions/https://api.groq.example/openai/v1:llama3-8b-8192",
       ModelProvider::OPENAI_CHAT_COMPLETIONS, "https://api.groq.example/openai/v1", "llama3-8b-8192"},
      {"azure-openai/https://my-resource.openai.azure.example/openai/v1:my-deployment", ModelProvider::AZURE_OPENAI,
       "https://my-resource.openai.azure.example/openai/v1", "my-deployment"},
      {"sea-lion/aisingapore/Qwen-SEA-LION-v4-32B-IT", ModelProvider::SEA_LION, std::nullopt,
       "aisingapore/Qwen-SEA-LION-v4-32B-IT"},
      {"langchain/langchain_openai.ChatOpenAI:gpt-4o-mini", ModelProvider::LANGCHAIN, "langchain_openai.ChatOpenAI",
       "gpt-4o-mini"},
      {"litellm/openai/gpt-4o-mini", ModelProvider::LITELLM, std::nullopt, "openai/gpt-4o-mini"},
      {"xai/grok-4.6", ModelProvider::XAI, std::nullopt, "grok-4.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ModelId id = ModelId::from_string(c.text);
    EXPECT_EQ(id.provider, c.provider);
    EXPECT_EQ(id.path, c.path);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.to_string(), c.text);
  }
}

TEST(ModelId, BaseUrlSplitEdgeCases) {
  const IdCase cases[] = {
      // Not of the base-URL form: the whole rest is the name.
      {"openai/HTTPS://host:name", ModelProvider::OPENAI, std::nullopt, "HTTPS://host:name"},
      {"vllm/ftp://host:name", ModelProvider::VLLM, std::nullopt, "ftp://host:name"},
      {"snowflake/https://host/v1", ModelProvider::SNOWFLAKE, std::nullopt, "https://host/v1"},
      // Port without a name after it.
      {"openai/https://host:8000", ModelProvider::OPENAI, "https://host", "8000"},
      {"openai/https://host:8000/v1:", ModelProvider::OPENAI, "https://host", "8000/v1:"},
      // Final "/" stays in the path; the name may hold ":" and "/".
      {"openai/https://host/v1/:us.anthropic.claude-sonnet-4-20250514-v1:0", ModelProvider::OPENAI, "https://host/v1/",
       "us.anthropic.claude-sonnet-4-20250514-v1:0"},
      {"cohere/http://host:80/a/b:org/model", ModelProvider::COHERE, "http://host:80/a/b", "org/model"},
      // LangChain splits at the first ":" only, without a form test.
      {"langchain/a.b:c:d", ModelProvider::LANGCHAIN, "a.b", "c:d"},
      {"langchain/:x", ModelProvider::LANGCHAIN, "", "x"},
      {"datasaur/", ModelProvider::DATASAUR, "", std::nullopt},
      {"anthropic/", ModelProvider::ANTHROPIC, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ModelId id = ModelId::from_string(c.text);
    EXPECT_EQ(id.provider, c.provider);
    EXPECT_EQ(id.path, c.path);
    EXPECT_EQ(id.name, c.name);
  }
}

TEST(ModelId, PrintingAndLogForm) {
  EXPECT_EQ(ModelId::from_string("anthropic/").to_string(), "anthropic/");
  EXPECT_EQ(ModelId::from_string("anthropic/").to_log_string(), "anthropic");
  EXPECT_EQ(ModelId::from_string("datasaur/https://d.example/x/").to_log_string(), "datasaur");
  EXPECT_EQ(ModelId::from_string("cohere/https://h.example:8000/v1:my-model-name").to_log_string(),
            "cohere/my-model-name");
  EXPECT_EQ(ModelId::from_string("langchain/pkg.Chat:m").to_log_string(), "langchain/m");
  EXPECT_EQ((ModelId{ModelProvider::OPENAI, std::nullopt, std::nullopt}).to_string(), "openai/");
  EXPECT_EQ((ModelId{ModelProvider::OPENAI, std::nullopt, "https://h"}).to_string(), "openai/https://h");
}

TEST(ModelId, FormatFailures) {
  EXPECT_EQ(value_error_message([] { ModelId::from_string("openai"); }),
            "Invalid format: 'openai'. Expected 'provider/model-name'. Use the format 'provider/model-name' and retry.");
  EXPECT_EQ(value_error_message([] { ModelId::from_string(""); }),
            "Invalid format: ''. Expected 'provider/model-name'. Use the format 'provider/model-name' and retry.");
  for (const char* text : {"OpenAI/gpt-5-nano", "/gpt-5-nano", "open-ai/x"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ModelId::from_string(text), qorv_core::ValueError);
  }
  try {
    ModelId::from_string("azure-openai/my-deployment");
    FAIL();
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_EQ(e.message(),
              "Invalid format: 'my-deployment'. Expected 'base-url:name'. Use the expected format and retry.");
    EXPECT_NE(e.cause(), nullptr);
  }
  EXPECT_EQ(value_error_message([] { ModelId::from_string("dirido/model"); }),
            "Invalid format: 'model'. Expected 'base-url:name'. Use the expected format and retry.");
  EXPECT_EQ(value_error_message([] { ModelId::from_string("langchain/gpt-4o-mini"); }),
            "Invalid format: 'gpt-4o-mini'. Expected 'path:name'. Use the expected format and retry.");
}

TEST(ModelId, UserInfoInBaseUrlIsRefusedWithoutEchoingIt) {
  for (const char* text : {"azure-openai/https://user:secret@host.example/openai/v1:dep",
                           "openai/https://user:secret@host.example:9/v1:gpt-5-nano",
                           "dirido/http://token@host.example:m"}) {
    SCOPED_TRACE(text);
    std::string message = value_error_message([&] { ModelId::from_string(text); });
    EXPECT_EQ(message.find("secret"), std::string::npos);
    EXPECT_EQ(message.find("token"), std::string::npos);
  }
  // "@" after the host's path is part of the name.
  EXPECT_EQ(ModelId::from_string("openai/https://host.example/v1:model@2024").name, "model@2024");
}

TEST(ModelId, ValidationMap) {
  s::ModelValidationMap map{{"openai", {"gpt-4.1-nano", "gpt-5-nano"}}};
  EXPECT_EQ(ModelId::from_string("openai/gpt-5-nano", map).name, "gpt-5-nano");
  EXPECT_EQ(ModelId::from_string("openai/https://h.example/v1:gpt-5-nano", map).path, "https://h.example/v1");
  EXPECT_NO_THROW(ModelId::from_string("anthropic/claude-sonnet-4-20250514", map));
  EXPECT_EQ(value_error_message([&] { ModelId::from_string("openai/gpt-4o", map); }),
            "Invalid 'openai' model: 'gpt-4o'. Valid model names: {'gpt-4.1-nano', 'gpt-5-nano'}. Use one of the "
            "valid model names and retry.");
  s::ModelValidationMap datasaur{{ModelProvider::DATASAUR.str(), {"x"}}};
  EXPECT_EQ(value_error_message([&] { ModelId::from_string("datasaur/https://d.example/", datasaur); }),
            "Invalid 'datasaur' model: None. Valid model names: {'x'}. Use one of the valid model names and retry.");
  // A key naming no provider fails before the identifier is looked at.
  s::ModelValidationMap bad{{"nope", {}}};
  EXPECT_THROW(ModelId::from_string("no-separator", bad), qorv_core::ValueError);
  try {
    ModelId::from_string("no-separator", bad);
  } catch (const ex::ZavodizodValueError&) {
    FAIL() << "the key check comes first";
  } catch (const qorv_core::ValueError&) {
  }
}

TEST(ModelProvider, OrderAndLookup) {
  auto members = ModelProvider::members();
  ASSERT_EQ(members.size(), 31u);
  EXPECT_EQ(members[18], ModelProvider::PORTKEY);
  EXPECT_EQ(members[19], ModelProvider::OPENAI_CHAT_COMPLETIONS);
  for (const auto& m : members) {
    std::string expected(m.value());
    for (auto& c : expected) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(m.name(), expected);
  }
  for (const auto& p : s::PROVIDERS_OPTIONAL_PATH) EXPECT_TRUE(s::provider_in(s::PROVIDERS_SUPPORT_PATH, p));
  EXPECT_FALSE(s::provider_in(s::PROVIDERS_SUPPORT_PATH, ModelProvider::DATASAUR));
}

TEST(ModelId, RecordConstructionFromMap) {
  using qorv_zavodizod::utils::AnyMap;
  ModelId id = ModelId::model_validate(AnyMap{{"provider", "openai"}, {"name", "gpt-5-nano"}});
  EXPECT_EQ(id, (ModelId{ModelProvider::OPENAI, "gpt-5-nano", std::nullopt}));
  try {
    ModelId::model_validate(AnyMap{{"provider", "OPENAI"}, {"name", 3}});
    FAIL();
  } catch (const qorv_zavodizod::utils::ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.errors()[0].loc, "provider");
    EXPECT_EQ(e.errors()[1].loc, "name");
  }
}

}  // namespace QORV_UNITY_ID
