// Public coroutines start when first awaited, after the caller's temporaries are gone: each family's
// entry points are called here with temporaries and run later, once the memory those temporaries
// held has been handed out again (the ASan preset reports any read of it).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "dm_invoker/scripted_dm_invoker.hpp"
#include "em_invoker/scripted_em_invoker.hpp"
#include "qorv_core/component.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/component.hpp"
#include "qorv_zavodizod/dm_invoker.hpp"
#include "qorv_zavodizod/request_processor.hpp"
#include "request_processor/recording_invoker.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace lazy_start_test {

namespace comp = qorv_zavodizod::component;
namespace dm = qorv_zavodizod::dm_invoker;
namespace rp = qorv_zavodizod::request_processor;
namespace schema = qorv_zavodizod::schema;
namespace json = boost::json;
using qorv_core::Task;
using qorv_test::Outcome;
using qorv_test::scripted;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;

// Takes the freed blocks of the sizes the temporaries used and fills them with other bytes; kept
// alive while the tasks run.
struct Churn {
  // Owning these strings and objects keeps the reused blocks occupied until the Churn is
  // destroyed, so they cannot be freed again while a task runs.
  std::vector<json::object> objects;
  std::vector<std::string> texts;
  // Sizes vary because an allocator usually hands back a freed block only for a request of similar
  // size.
  Churn() {
    for (int i = 0; i < 64; ++i) {
      objects.push_back(json::object{{"junk", std::string(40 + i, '#')}, {"n", i}, {"more", "#"}});
      // Lengths run from 100 to 352 in steps of 4, so at i = 50 the string has 300 characters, the
      // same length as long_text gives.
      texts.emplace_back(static_cast<std::size_t>(100 + 4 * i), '#');
    }
  }
};

// Overwrites the stack below the caller's frame, where a non-coroutine's temporaries lived.
[[gnu::noinline]] void scribble_stack() {
  // volatile makes the compiler perform these writes although nothing reads them. Together with
  // noinline, it places the array in a frame of its own, where the finished calls had theirs.
  volatile char area[4096];
  for (std::size_t i = 0; i < sizeof(area); ++i) area[i] = '#';
}

// Runs a task only after the memory its creator used has been overwritten. The stack is filled
// first, then the heap, and churn is still in scope while run_task works. A task that kept a
// reference to a dead temporary would therefore read '#' bytes or trip ASan, not find the old
// value by luck.
template <class T>
T run_later(Task<T> task) {
  scribble_stack();
  Churn churn;
  // The lambda moves the task out, so it can deliver it only once.
  return qorv_test::run_task([&]() { return std::move(task); });
}

// 300 characters are too many for a string's inline buffer, so the text sits in a heap block that
// is freed with its temporary.
std::string long_text(char c) { return std::string(300, c); }

// Covers two ways to start a tool, through invoke and by calling func directly, each with and
// without a context.
TEST(LazyStart, ToolsKeepTheirArguments) {
  qorv_core::Tool tool{.name = "echo",
                       .func = [](const json::object& arguments) -> Task<json::value> {
                         // The parameter is a reference, and a coroutine frame stores a reference
                         // parameter as a reference. This read happens when the task runs, so
                         // something else must have kept the object alive.
                         co_return arguments.at("text");
                       }};
  qorv_core::Tool with_context{
      .name = "echo_span",
      .func = [](const json::object& arguments, const qorv_core::CallContext& context) -> Task<json::value> {
        // Appending trace_state makes the result depend on the context as well as the arguments:
        // the 'b' text ends in "s" and the 'd' text in "t".
        co_return json::value(std::string(arguments.at("text").as_string()) + context.span.trace_state);
      }};

  // The json::object dies at the end of this statement, long before the task is awaited.
  auto plain = tool.invoke(json::object{{"text", long_text('a')}});
  auto in_context =
      with_context.invoke(json::object{{"text", long_text('b')}}, qorv_core::CallContext{.span = {.trace_state = "s"}});
  // Calling func skips invoke, so the arguments have to survive without any help from it.
  auto body = tool.func(json::object{{"text", long_text('c')}});
  auto body_in_context =
      with_context.func(json::object{{"text", long_text('d')}}, qorv_core::CallContext{.span = {.trace_state = "t"}});

  // Each call used its own letter, so a task that picked up another call's arguments would fail
  // the comparison.
  EXPECT_EQ(run_later(std::move(plain)), json::value(long_text('a')));
  EXPECT_EQ(run_later(std::move(in_context)), json::value(long_text('b') + "s"));
  EXPECT_EQ(run_later(std::move(body)), json::value(long_text('c')));
  EXPECT_EQ(run_later(std::move(body_in_context)), json::value(long_text('d') + "t"));
}

TEST(LazyStart, ComponentsKeepTheirNamedValues) {
  auto invoker = qorv_test::recording_invoker();
  invoker->script.push_back(scripted(Outcome::ok, "first"));
  invoker->script.push_back(scripted(Outcome::ok, "second"));
  comp::GenericLMComponent component(invoker);
  // Calling through the base reference exercises the entry points that qorv_core::Component
  // declares.
  qorv_core::Component& base = component;

  auto plain = base.run(json::object{{"query", long_text('q')}});
  auto in_context = base.run(json::object{{"query", long_text('r')}}, qorv_core::CallContext{});

  // The script is consumed in the order the tasks run, so plain must run first to get "first".
  EXPECT_EQ(run_later(std::move(plain)), json::value("first"));
  EXPECT_EQ(run_later(std::move(in_context)), json::value("second"));
  ASSERT_EQ(invoker->invocations.size(), 2u);
  // The answers are scripted whatever the query, so only the recorded messages show that the query
  // text survived.
  EXPECT_EQ(std::get<std::string>(invoker->invocations[0].messages.back().contents.at(0)), long_text('q'));
  EXPECT_EQ(std::get<std::string>(invoker->invocations[1].messages.back().contents.at(0)), long_text('r'));
}

// A decision component whose entry hands back the base's task unawaited, its defaults included.
class Decider : public comp::DMComponent {
 public:
  using DMComponent::DMComponent;
  // This is a plain function, not a coroutine. Its text parameter, the map, the questions and any
  // default arguments of _invoke_dm are gone once it returns, before the task has started.
  Task<schema::DMOutput> ask(std::string text) {
    return _invoke_dm(Value(AnyMap{{"request", Value(std::move(text))}}),
                      schema::DMQuestions{{"q", schema::DMQuestion::noul("Refund?")}});
  }
};

std::shared_ptr<qorv_test::ScriptedDMInvoker> scripted_dm() {
  static const dm::DMInvokerClassInfo info = qorv_test::scripted_dm_class_info();
  auto invoker = dm::make_dm_invoker<qorv_test::ScriptedDMInvoker>(
      info, schema::ModelId{schema::ModelProvider::OPENAI, "d", std::nullopt});
  // The answer is keyed "q" to match the question name that both tests use.
  for (int i = 0; i < 2; ++i) invoker->script.push_back({.response = json::parse(R"({"answers": {"q": 0.5}})")});
  return invoker;
}

TEST(LazyStart, DecisionComponentsKeepTheirDefaults) {
  auto invoker = scripted_dm();
  Decider decider(invoker);
  auto task = decider.ask(long_text('x'));
  run_later(std::move(task));
  ASSERT_EQ(invoker->received.size(), 1u);
  // ask passes no trace attributes, so this entry was supplied by the base, and it names the
  // derived class.
  EXPECT_EQ(invoker->received[0].trace_attributes, (AnyMap{{"qorv.component.name", Value("Decider")}}));
  EXPECT_EQ(invoker->received[0].state.as_map().at("request"), Value(long_text('x')));
}

// Creates the tasks of several families first and runs them afterwards. The invokers and the
// processor are locals that outlive their tasks; only the arguments are temporaries.
TEST(LazyStart, InvokersAndProcessorsKeepTheirInputs) {
  auto lm = qorv_test::recording_invoker();
  for (int i = 0; i < 2; ++i) lm->script.push_back(scripted(Outcome::ok, "answer"));
  auto lm_task = lm->invoke(schema::LMInput(long_text('l')), {.hyperparameters = json::object{{"temperature", 0.5}}});

  qorv_zavodizod::prompt_builder::PromptBuilder::Options prompt;
  prompt.user_template = "{q}";
  rp::LMRequestProcessor processor(std::make_shared<const qorv_zavodizod::prompt_builder::PromptBuilder>(prompt), lm);
  auto processor_task = processor.process({.prompt_values = AnyMap{{"q", Value(long_text('p'))}}});

  qorv_test::ScriptedEMInvoker em;
  auto em_task = em.invoke(qorv_zavodizod::em_invoker::EMContent(long_text('e')));
  auto em_list_task = em.invoke(std::vector<qorv_zavodizod::em_invoker::EMContent>{long_text('f'), "g"});

  auto dm_invoker = scripted_dm();
  auto dm_task = dm_invoker->invoke(Value(long_text('d')),
                                    schema::DMQuestions{{"q", schema::DMQuestion::noul(Value(long_text('i')))}});

  // lm_task runs before processor_task, which is why calls[0] holds the 'l' text and calls[1] the
  // 'p' text.
  EXPECT_EQ(run_later(std::move(lm_task)).text(), "answer");
  EXPECT_EQ(run_later(std::move(processor_task)).text(), "answer");
  // The processor's copy of the invoker records its provider call with its source.
  ASSERT_EQ(lm->calls.size(), 2u);
  EXPECT_NE(json::serialize(lm->calls[0].messages).find(long_text('l')), std::string::npos);
  EXPECT_EQ(lm->calls[0].config.at("temperature"), json::value(0.5));
  EXPECT_NE(json::serialize(lm->calls[1].messages).find(long_text('p')), std::string::npos);

  // The expected 300.0 equals the length of long_text('e').
  EXPECT_EQ(run_later(std::move(em_task)), (qorv_zavodizod::em_invoker::Vector{300.0, 1.0}));
  EXPECT_EQ(run_later(std::move(em_list_task)).size(), 2u);

  run_later(std::move(dm_task));
  ASSERT_EQ(dm_invoker->received.size(), 1u);
  EXPECT_EQ(dm_invoker->received[0].state, Value(long_text('d')));
}

}  // namespace lazy_start_test

}  // namespace QORV_UNITY_ID
