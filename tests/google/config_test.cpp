// Request configuration and message formatting of the Gemini invoker, without a server.
#include <regex>

#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "support.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace google_test;
namespace s = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
using s::attachment::UploadedAttachment;
using s::attachment::URLAttachment;

// Builds an invoker for tests that send nothing. An empty model name is replaced by kModel, while
// a name set by the test is kept.
std::shared_ptr<li::GoogleLMInvoker> offline(li::GoogleLMInvokerOptions options) {
  if (options.model_name.empty()) options.model_name = kModel;
  // Overwrites whatever key the options carried, so tests about the key or about service-account
  // sign-in have to call create themselves.
  options.api_key = kKey;
  return li::GoogleLMInvoker::create(std::move(options));
}

TEST(GoogleUrlPattern, MatchesWholeVideoSiteUrlsOnly) {
  // The scheme and the letter case are free, but only certain host names count and the host has to
  // be followed by "/" or the end. A port, a query directly after the host, another subdomain or
  // the name inside another site's path does not match.
  const struct {
    const char* url;
    bool matches;
  } cases[] = {
      {"youtube.com", true},
      {"youtu.be/dQw4w9WgXcQ", true},
      {"https://www.youtube.com/watch?v=x", true},
      {"HTTP://M.YOUTUBE.COM/watch", true},
      {"youtube.com:443/watch", false},
      {"music.youtube.com/watch", false},
      {"youtube.com?v=x", false},
      {"https://youtube.co/watch", false},
      {"https://example.com/youtube.com", false},
      {"https://youtube.com/a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(std::regex_match(c.url, li::URLPattern::YOUTUBE()), c.matches) << c.url;
}

TEST(GoogleBuiltinConfig, ToolsSchemaAndThinkingFields) {
  {
    // One Tool holds function and native tools; of two web searches the later one wins.
    li::GoogleLMInvokerOptions o;
    // The two web searches carry different settings, so the result shows which one was kept.
    o.base.tools = std::vector<s::LMTool>{qorv_test::weather_tool(), s::NativeTool::web_search({{"a", 1}}),
                                          s::NativeTool::code_interpreter(), s::NativeTool::web_search({{"b", 2}})};
    const auto config = li::GoogleTestPeer::builtin_config(*offline(std::move(o)));
    const json::object& tool = config.at("tools").at(0).as_object();
    EXPECT_EQ(tool.at("function_declarations").as_array().size(), 1u);
    // The settings are replaced, not merged: "a" from the first search is gone.
    EXPECT_EQ(tool.at("google_search"), (json::object{{"b", 2}}));
    // A native tool without settings still has to appear as an empty object, because its presence
    // is what turns it on.
    EXPECT_EQ(tool.at("code_execution"), json::object{});
  }
  {
    // Only an image-generation tool: no "tools" field at all.
    li::GoogleLMInvokerOptions o{.model_name = "gemini-2.5-flash-image"};
    o.base.tools = std::vector<s::LMTool>{s::NativeTool::image_generation()};
    EXPECT_FALSE(li::GoogleTestPeer::builtin_config(*offline(std::move(o))).contains("tools"));
  }
  {
    li::GoogleLMInvokerOptions o;
    // The option is set but holds an empty object, which counts as having no schema. The config
    // therefore stays empty, without even a MIME type.
    o.base.response_schema = json::object{};
    EXPECT_TRUE(li::GoogleTestPeer::builtin_config(*offline(std::move(o))).empty());
  }
  {
    // Effort becomes the level and thoughts are always included; the invoker's options stay.
    li::GoogleLMInvokerOptions o;
    // The extra settings contradict the rule on purpose: include_thoughts is false here and has to
    // come out true, while thinking_budget passes through unchanged.
    o.base.thinking = s::ThinkingConfig(true, "high", u::AnyMap{{"include_thoughts", false}, {"thinking_budget", 10}});
    auto invoker = offline(std::move(o));
    EXPECT_EQ(li::GoogleTestPeer::builtin_config(*invoker).at("thinking_config"),
              json::parse(R"({"include_thoughts": true, "thinking_budget": 10, "thinking_level": "high"})"));
    // The override is made on a copy. If it were written back, reading the invoker's settings
    // after a call would show a value the caller never set.
    EXPECT_EQ(invoker->thinking().kwargs.at("include_thoughts"), u::Value(false));
  }
}

TEST(GoogleBuiltinConfig, ThinkingGivenTakesEffectAndAbsentFollowsTheModel) {
  li::GoogleLMInvokerOptions on;
  on.base.thinking = true;
  auto thinking = offline(std::move(on));
  EXPECT_TRUE(thinking->thinking().enabled);
  // Without an effort there is no thinking_level, so the model's own default applies.
  EXPECT_EQ(li::GoogleTestPeer::builtin_config(*thinking).at("thinking_config"), (json::object{{"include_thoughts", true}}));

  // Leaving the option out is a third state next to true and false. It gives false for the default
  // model and true for gemini-2.5-pro.
  EXPECT_FALSE(offline({})->thinking().enabled);
  EXPECT_TRUE(offline({.model_name = "gemini-2.5-pro"})->thinking().enabled);
  li::GoogleLMInvokerOptions off{.model_name = "gemini-2.5-pro"};
  // An explicit false is not treated like an absent value. For a model that has to think it is
  // refused at creation, before any request is made.
  off.base.thinking = false;
  try {
    offline(std::move(off));
    ADD_FAILURE() << "no error";
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_EQ(e.message().value_or(""), "`thinking` must be enabled for 'gemini-2.5-pro'. Enable `thinking` and retry.");
  }
}

TEST(GoogleBuiltinConfig, DeprecatedImageModelAndDataStoresAddTheirTools) {
  // The capture has to start before the invoker is created, or a warning logged during creation
  // would be missed.
  qorv_core::testing::LogCapture logs;
  li::GoogleLMInvokerOptions o{.model_name = "gemini-2.5-flash-image"};
  o.data_stores = std::vector<s::attachment::AttachmentStore>{{"fileSearchStores/one", "google", {}}};
  auto invoker = offline(std::move(o));
  // No image tool was passed, so the model name alone switches image generation on.
  EXPECT_TRUE(invoker->image_generation());
  const auto config = li::GoogleTestPeer::builtin_config(*invoker);
  EXPECT_EQ(config.at("tools").at(0).at("file_search").at("file_search_store_names"),
            json::array{"fileSearchStores/one"});
  // The config is built from the invoker's current stores. Emptying them removes the whole "tools"
  // field, as the image tool adds no entry of its own.
  invoker->set_data_stores({});
  EXPECT_FALSE(li::GoogleTestPeer::builtin_config(*invoker).contains("tools"));
  std::size_t warnings = 0;
  for (const auto& r : logs.records()) warnings += r.message.find("deprecated") != std::string::npos;
  // Creating the invoker and building the config twice has to give one warning in all, not one per
  // build.
  EXPECT_EQ(warnings, 1u);

  li::GoogleLMInvokerOptions other;
  other.data_stores = std::vector<s::attachment::AttachmentStore>{{"vs_1", "openai", {}}};
  // A store made for another provider is refused when the invoker is created.
  EXPECT_THROW(offline(std::move(other)), ex::ZavodizodValueError);
}

TEST(GoogleFormatting, AttachmentsByKind) {
  auto invoker = offline({});
  // The bytes are plain text and do not look like a video, so the detected type is wrong for the
  // URL set on the next line.
  auto video = s::Attachment::from_bytes("not really a video");
  video->url = "https://www.youtube.com/watch?v=abc";
  // No MIME type is given, and the expected part below has no mimeType either: the field is left
  // out, not guessed.
  auto uploaded = std::make_shared<UploadedAttachment>("files/x", "google");
  uploaded->url = "https://files.example/x";
  s::attachment::Attachment::Fields page_fields;
  page_fields.url = "https://example.com/a.pdf";
  page_fields.mime_type = "application/pdf";
  auto page = std::make_shared<URLAttachment>(std::move(page_fields));
  qorv_core::testing::LogCapture logs;
  const auto wire = li::GoogleTestPeer::format(
      *invoker, {s::Message::user({video, uploaded, s::AttachmentPtr(page), s::Attachment::from_bytes("%PDF-1.4\n")})});
  // An attachment with a URL is sent by reference even when it also holds bytes. Only the last
  // one, which has no URL, is sent inline as base64, with the type found from its leading bytes.
  const json::value expected = json::parse(R"([{"role": "user", "parts": [
      {"fileData": {"fileUri": "https://www.youtube.com/watch?v=abc", "mimeType": "video/mp4"}},
      {"fileData": {"fileUri": "https://files.example/x"}},
      {"fileData": {"fileUri": "https://example.com/a.pdf", "mimeType": "application/pdf"}},
      {"inlineData": {"mimeType": "application/pdf", "data": "JVBERi0xLjQK"}}]}])");
  EXPECT_EQ(json::value(wire), expected) << json::serialize(wire);
  bool noted = false;
  // The log text has to contain the type found from the bytes, so it is read from the attachment
  // instead of being written out here.
  for (const auto& r : logs.records())
    noted = noted || r.message == "YouTube URL attachment has mime_type '" + video->mime_type +
                                      "' but 'video/mp4' is required; using the default.";
  EXPECT_TRUE(noted);
}

TEST(GoogleStructuredOutput, TextPartsBecomeStructuredItems) {
  qorv_test::FakeServer server;
  // The first reply is not strict JSON, as it has single quotes and a trailing comma, yet it has
  // to parse. The second is valid JSON of the wrong shape.
  server.route("POST", path_of("generateContent"),
               std::vector<Reply>{Reply::json(response(json::array{{{"text", "{'city': 'Paris',}"}}})),
                                  Reply::json(response(json::array{{{"text", "[1, 2]"}}}))});
  li::GoogleLMInvokerOptions o;
  o.base.response_schema = json::parse(R"({"type": "object", "properties": {"city": {"type": "string"}}})").as_object();
  auto invoker = genai_invoker(server, std::move(o));
  const auto out = qorv_test::run_task([&] { return invoker->invoke(std::string("Hi")); });
  ASSERT_EQ(out.outputs.size(), 1u);
  EXPECT_EQ(out.outputs[0].type, "structured");
  // std::get throws if the output holds another alternative, so this also checks that the item is
  // a map and not text.
  EXPECT_EQ(std::get<u::AnyMap>(out.outputs[0].output), (u::AnyMap{{"city", "Paris"}}));
  EXPECT_EQ(server.requests().at(0).json().at("generationConfig").at("responseMimeType"), "application/json");
  // Takes the second reply. "[1, 2]" parses, but a structured item has to be an object, so the
  // invoker raises a type error.
  EXPECT_THROW(qorv_test::run_task([&] { return invoker->invoke(std::string("Hi")); }), ex::ZavodizodTypeError);
}

TEST(GoogleStructuredOutput, AnEmptyMapSchemaIsNoSchema) {
  qorv_test::FakeServer server;
  server.route("POST", path_of("generateContent"), Reply::json(response(json::array{{{"text", "Plain answer"}}})));
  li::GoogleLMInvokerOptions o;
  o.base.response_schema = json::object{};
  // The tool shows that the rest of the request is still built when the empty schema is ignored.
  o.base.tools = std::vector<s::LMTool>{s::NativeTool::web_search()};
  auto invoker = genai_invoker(server, std::move(o));
  const auto out = qorv_test::run_task([&] { return invoker->invoke(std::string("Hi")); });
  EXPECT_EQ(out.text(), "Plain answer");
  const json::value body = server.requests().at(0).json();
  const json::value* generation = body.as_object().if_contains("generationConfig");
  // Both forms are accepted: no generationConfig at all, or one without a response type.
  EXPECT_TRUE(generation == nullptr || !generation->as_object().contains("responseMimeType"));
  EXPECT_EQ(body.at("tools"), json::parse(R"([{"googleSearch": {}}])"));
}

TEST(GoogleClientParams, ServiceAccountProjectAndTimeout) {
  u::AnyMap info = service_account("https://oauth2.googleapis.com/token");
  {
    li::GoogleLMInvokerOptions o{.model_name = kModel};
    o.credentials_info = info;
    o.project_id = "other";
    o.base.retry_config = qorv_core::RetryConfig{.timeout = 2.5};
    auto invoker = li::GoogleLMInvoker::create(std::move(o));
    // The explicit project_id wins over the project named in the service-account data.
    EXPECT_EQ(invoker->client_params().at("project"), u::Value("other"));
    EXPECT_EQ(invoker->client_params().at("location"), u::Value("us-central1"));
    // The timeout is given in seconds and handed to the client in milliseconds: 2.5 becomes
    // 2500.0.
    EXPECT_EQ(invoker->client_params().at("http_options").as_map().at("timeout"), u::Value(2500.0));
    // The parameters include the credentials, so their printed form must not show the private key.
    EXPECT_EQ(invoker->client_params().repr().find("PRIVATE KEY"), std::string::npos);
  }
  {
    li::GoogleLMInvokerOptions o{.model_name = kModel};
    o.credentials_info = info;
    // The key is set but empty. Together with service-account data that is still refused at
    // creation.
    o.api_key = "";
    EXPECT_THROW(li::GoogleLMInvoker::create(std::move(o)), ex::ZavodizodValueError);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
