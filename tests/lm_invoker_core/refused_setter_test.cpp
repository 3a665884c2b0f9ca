// A setter that refuses leaves the invoker as it was: its tools, native tools, response schema,
// data stores and the configuration its next request is built from.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/google_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"
#include "support/tools.hpp"

namespace QORV_UNITY_ID {

namespace {

namespace lm = qorv_zavodizod::lm_invoker;
namespace s = qorv_zavodizod::schema;
namespace u = qorv_zavodizod::utils;
namespace ex = qorv_zavodizod::exceptions;
namespace json = boost::json;
using s::NativeTool;
using s::NativeToolType;
using s::attachment::AttachmentStore;

// Reads the configuration the next request is built from.
struct ConfigReader : lm::BaseLMInvoker {
  // Naming the member through the derived class satisfies the access rules for protected members,
  // while the resulting pointer still applies to any base object. No ConfigReader is ever created
  // or cast to. The returned reference points into the invoker and is valid only as long as the
  // invoker lives.
  static const json::object& of(const lm::BaseLMInvoker& invoker) {
    constexpr auto member = &ConfigReader::_builtin_config;
    return invoker.*member;
  }
};

// Wraps a single store in a data store tool. The provider string is what makes the store foreign:
// one marked "google" is refused by the OpenAI invoker.
NativeTool store_tool(const std::string& id, const std::string& provider) {
  return NativeTool::data_store(
      u::ValueList{u::Value::object(std::make_shared<AttachmentStore>(AttachmentStore{id, provider, {}}))});
}

// A plain JSON object and not a record type, so the snapshot below can print it in full.
const json::object kSchema{{"title", "Answer"}, {"type", "object"}, {"properties", {{"x", {{"type", "integer"}}}}}};

// Everything a setter may change, in a form that compares.
std::string settings_of(const lm::BaseLMInvoker& invoker) {
  // Builds a labelled text, one line per setting. A failed comparison then shows directly which
  // setting moved, and the order of tools and stores counts too.
  std::string out = "tools:";
  for (const auto& tool : invoker.tools()) out += " " + tool.name;
  out += "\nnative:";
  for (const auto& tool : invoker.native_tools()) out += " " + std::string(tool.type.str());
  out += "\nschema: ";
  if (const auto& schema = invoker.response_schema()) {
    const auto* object = std::get_if<json::object>(&*schema);
    // A record type is printed only as a marker, so two different record types would compare
    // equal. The cases here use the JSON schema, which is printed completely.
    out += object != nullptr ? json::serialize(*object) : "<record>";
  }
  std::vector<AttachmentStore> stores;
  // The stores are read through the two concrete classes that are asked for them here. For other
  // invokers both casts give null and the line stays empty.
  if (const auto* openai = dynamic_cast<const lm::OpenAILMInvoker*>(&invoker)) stores = openai->data_stores();
  if (const auto* google = dynamic_cast<const lm::GoogleLMInvoker*>(&invoker)) stores = google->data_stores();
  out += "\nstores:";
  for (const auto& store : stores) out += " " + store.id + "@" + store.provider;
  // The built configuration is included because a setter could restore its visible lists and still
  // leave a changed request behind.
  out += "\nconfig: " + json::serialize(ConfigReader::of(invoker));
  return out;
}

// One scenario: make builds the invoker, prepare runs setters that must succeed, and refused runs
// the setter that must throw.
struct Case {
  const char* name;
  std::function<std::shared_ptr<lm::BaseLMInvoker>()> make;
  // Brings the invoker into the state the refusal starts from.
  std::function<void(lm::BaseLMInvoker&)> prepare;
  // Has to throw ZavodizodValueError. Any other exception type fails the test as well.
  std::function<void(lm::BaseLMInvoker&)> refused;
};

// Captures the id and credentials by value and builds on call, so the table can outlive the
// arguments and each case gets its own invoker.
std::function<std::shared_ptr<lm::BaseLMInvoker>()> built(std::string id, u::Value credentials = u::Value("k")) {
  return [id, credentials] { return lm::build_lm_invoker(id, credentials); };
}

// Serves as the prepare step in some cases and as the refused step in others, as does with_schema.
// Swapping the two covers both orders in which tools and a schema can collide.
void with_tools(lm::BaseLMInvoker& invoker) { invoker.set_tools(std::vector<s::LMTool>{qorv_test::weather_tool()}); }
void with_schema(lm::BaseLMInvoker& invoker) { invoker.set_response_schema(kSchema); }
// A function tool first, then a native tool of a type the class does not take.
std::function<void(lm::BaseLMInvoker&)> add_unsupported(NativeToolType type) {
  // The order of the list matters. A setter that stored tools one by one would already have taken
  // the function tool when it meets the native one, and the snapshot would show it where prepare
  // had set only a schema.
  return [type](lm::BaseLMInvoker& invoker) {
    invoker.set_tools(std::vector<s::LMTool>{qorv_test::weather_tool(), NativeTool{type, {}}});
  };
}

std::vector<Case> cases() {
  // Bedrock takes a pair of keys and LangChain a map with an API key. The other cases use the
  // plain string default.
  const u::Value bedrock_credentials(u::AnyMap{{"access_key_id", "AKIDSETTER"}, {"secret_access_key", "secret"}});
  const u::Value langchain_credentials(u::AnyMap{{"api_key", "k"}});
  return {
      {"openai responses, a foreign data store", built("openai/gpt-x"),
       [](lm::BaseLMInvoker& i) {
         // Starts with a store of the matching provider, so a refusal that dropped or replaced it
         // would show in the snapshot.
         i.set_tools(std::vector<s::LMTool>{qorv_test::weather_tool(), store_tool("vs_1", "openai")});
       },
       [](lm::BaseLMInvoker& i) {
         // The setter belongs to the concrete class. Casting to a reference throws std::bad_cast
         // if the builder returned another class, which fails the expectation instead of calling
         // through a null pointer.
         dynamic_cast<lm::OpenAILMInvoker&>(i).set_data_stores({{"store-g", "google", {}}});
       }},
      {"openai responses, a foreign data-store tool", built("openai/gpt-x"), with_tools,
       [](lm::BaseLMInvoker& i) { i.set_tools(std::vector<s::LMTool>{NativeTool::web_search(), store_tool("g", "google")}); }},
      {"openai responses, an unsupported native tool", built("openai/gpt-x"), with_schema,
       add_unsupported(NativeToolType::SKILL)},
      {"google, a foreign data store", built("google/gemini-x"),
       [](lm::BaseLMInvoker& i) { i.set_tools(std::vector<s::LMTool>{NativeTool::web_search()}); },
       [](lm::BaseLMInvoker& i) {
         // The mirror image of the OpenAI case: here the store marked "openai" is the foreign one.
         dynamic_cast<lm::GoogleLMInvoker&>(i).set_data_stores({{"vs_1", "openai", {}}});
       }},
      {"google, a schema beside tools", built("google/gemini-x"), with_tools, with_schema},
      {"chat completions, an unsupported native tool", built("openai-chat-completions/gpt-x"), with_schema,
       add_unsupported(NativeToolType::WEB_SEARCH)},
      {"openrouter, an unsupported native tool", built("openrouter/some/model"), with_tools,
       add_unsupported(NativeToolType::SKILL)},
      {"anthropic, a schema beside tools", built("anthropic/claude-x"), with_tools, with_schema},
      {"anthropic, an unsupported native tool", built("anthropic/claude-x"), with_tools,
       add_unsupported(NativeToolType::IMAGE_GENERATION)},
      {"bedrock, a schema beside tools", built("bedrock/us.amazon.nova-lite-v1:0", bedrock_credentials), with_tools,
       with_schema},
      {"bedrock, tools beside a schema", built("bedrock/us.amazon.nova-lite-v1:0", bedrock_credentials), with_schema,
       with_tools},
      {"deepseek, tools beside a schema", built("deepseek/deepseek-chat"), with_schema, with_tools},
      {"xai, a schema beside tools", built("xai/grok-4"), with_tools, with_schema},
      {"langchain, a schema beside tools", built("langchain/langchain_openai.ChatOpenAI:gpt-x", langchain_credentials),
       with_tools, with_schema},
  };
}

// Runs every case through the same steps: prepare, snapshot, refusal, second snapshot.
TEST(RefusedSetters, LeaveEveryInvokerAsItWas) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto invoker = c.make();
    c.prepare(*invoker);
    // Taken after prepare and before the refusal, so only changes made by the refused setter can
    // show up as a difference.
    const std::string before = settings_of(*invoker);
    EXPECT_THROW(c.refused(*invoker), ex::ZavodizodValueError);
    EXPECT_EQ(settings_of(*invoker), before);
    // Later setters start from the old state, not from the refused one.
    EXPECT_NO_THROW(invoker->set_tools(std::vector<s::LMTool>{}));
    // Clearing both settings must work whichever of them the case had set, which shows that no
    // half-applied conflict is left behind.
    EXPECT_NO_THROW(invoker->set_response_schema(std::nullopt));
    EXPECT_TRUE(invoker->tools().empty());
  }
}

// What the Responses road sends after a refused data store: the tools it sent before, and after a
// later, unrelated setter exactly that setter's tools.
TEST(RefusedSetters, ResponsesRequestsKeepTheirToolsAfterAForeignDataStore) {
  qorv_test::FakeServer server;  // unrouted: every request is answered 404 and recorded
  lm::OpenAILMInvokerOptions options;
  options.model_name = "gpt-x";
  options.api_key = "k";
  // Points the invoker at the local server, whose recorded requests are what this test reads.
  options.base_url = server.url("/v1");
  options.base.tools = std::vector<s::LMTool>{qorv_test::weather_tool()};
  auto invoker = lm::OpenAILMInvoker::create(std::move(options));
  auto sent_tools = [&] {
    try {
      // The 404 surfaces as ModelNotFoundError and is ignored, since only the recorded request
      // matters. Any other exception escapes and fails the test.
      qorv_test::run_task([&] { return invoker->invoke(std::string("Hi")); });
    } catch (const ex::ModelNotFoundError&) {
    }
    // The result is held in a local so that back() refers to a live list. The last entry is the
    // request just sent.
    const auto requests = server.requests();
    const json::value body = json::parse(requests.back().body);
    const json::value* tools = body.as_object().if_contains("tools");
    return tools != nullptr ? json::serialize(*tools) : std::string("<none>");
  };
  const std::string first = sent_tools();
  // Makes sure the first request carried the function tool. Without this, the later comparison
  // would also pass if both requests had no tools at all.
  ASSERT_NE(first.find("get_weather"), std::string::npos) << first;

  // The lists are checked first and then the request itself, since either could keep the foreign
  // store without the other.
  EXPECT_THROW(invoker->set_data_stores({{"store-g", "google", {}}}), ex::ZavodizodValueError);
  EXPECT_TRUE(invoker->data_stores().empty());
  EXPECT_TRUE(invoker->native_tools().empty());
  EXPECT_EQ(sent_tools(), first);

  // Setting tools replaces the earlier list. One native tool and one entry in the body mean that
  // neither the weather tool nor the refused store slipped back in.
  invoker->set_tools(std::vector<s::LMTool>{NativeTool::web_search()});
  ASSERT_EQ(invoker->native_tools().size(), 1u);
  EXPECT_EQ(invoker->native_tools()[0].type, NativeToolType::WEB_SEARCH);
  const json::value tools = json::parse(sent_tools());
  ASSERT_TRUE(tools.is_array()) << tools;
  ASSERT_EQ(tools.as_array().size(), 1u);
  EXPECT_EQ(tools.as_array()[0].at("type"), "web_search");
}

}  // namespace

}  // namespace QORV_UNITY_ID
