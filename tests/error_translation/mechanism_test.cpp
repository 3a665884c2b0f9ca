// The strategy pipeline, the extractors, the registry and the translator.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "error_translation/support.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_zavodizod/exceptions/error_extractor.hpp"
#include "qorv_zavodizod/exceptions/error_extractor/langchain_extractor.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/jina_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/openrouter_strategy.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

using namespace classification_test;
namespace es = ex::extractor_strategy;
namespace ee = ex::error_extractor;
using qorv_zavodizod::schema::ModelProvider;

namespace {

// Runs one strategy alone, without the fallback an extractor adds. An empty result means the
// strategy declined the error; otherwise the built error is reduced to an Outcome that tests can
// compare.
std::optional<Outcome> parse(const es::BaseExtractionStrategy& s, const Raw& raw) {
  auto built = s.parse(ex::describe_raw_error(raw.ptr()), "Inv");
  if (!built) return std::nullopt;
  return outcome_of(built->to_exception_ptr());
}

// Tables and hooks set per test.
struct Custom : es::BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(CustomExtractionStrategy)
 public:
  // Left unset, both tables are empty and the fallback is null, so only the inherited status table
  // can resolve an error. Each test fills in just the stage it exercises.
  es::ErrorMapping patterns, details;
  es::ErrorFactory fallback = nullptr;
  bool detail_throws = false;
  std::optional<std::string> detail;
  const es::ErrorMapping& message_pattern_mapping() const override { return patterns; }
  const es::ErrorMapping& response_detail_mapping() const override { return details; }
  es::ErrorFactory default_error_factory() const override { return fallback; }
  std::optional<std::string> _extract_response_detail(const ex::RawError&) const override {
    if (detail_throws) throw std::runtime_error("hook");
    return detail;
  }
  // The status is handed on as the JSON value the raw error holds, so cases can feed in doubles
  // and booleans as well as integers.
  std::optional<json::value> _extract_status_code(const ex::RawError& e) const override { return e.view.status; }
  qorv_zavodizod::utils::HeaderList _extract_headers(const ex::RawError&) const override {
    // The header is present for every error, so an Outcome without a hint shows that the rules
    // withheld it, not that it was absent.
    return {{"retry-after", "7"}};
  }
};

// Has the signature of a table entry, so it can stand in a mapping where building the coded error
// itself fails.
es::CodedError throwing_factory(const std::string&, std::exception_ptr, ex::DebugInfo) {
  throw std::logic_error("factory failed");
}

std::vector<std::string> strategy_names(const ee::BaseErrorExtractor& e) {
  std::vector<std::string> out;
  for (const auto& s : e._extractors()) out.emplace_back(s->class_name());
  return out;
}

}  // namespace

TEST(StrategyPipeline, EmptyStrategyDeclinesAndDefaultFactoryTakesOver) {
  es::BaseExtractionStrategy base;
  // The bare base class declines even an error that carries 429 both as its status and in its
  // response.
  EXPECT_FALSE(parse(base, Raw("a.B", "anything").status(429).response(429)));
  struct FallbackOnly : Custom {
    // An empty table replaces the inherited status table, which would otherwise resolve 429 before
    // the default factory gets its turn.
    es::ErrorMapping none;
    const es::ErrorMapping& status_code_mapping() const override { return none; }
  } s;
  s.fallback = es::factory_of<ex::ProviderRateLimitError>();
  auto o = parse(s, Raw("a.B", "anything").status(429));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->class_name, "ProviderRateLimitError");
  EXPECT_EQ(o->debug_key, "");
  EXPECT_EQ(o->retry_after, 7);  // capture applies to the default factory's error too
}

TEST(StrategyPipeline, StageOrderFalsyValuesAndFailures) {
  Custom s;
  // Status 404 alone gives ModelNotFoundError, so a different class in the first check can only
  // come from the detail table.
  s.details = {{"known", es::factory_of<ex::ContextOverflowError>()}};
  s.patterns = {{"(unclosed", es::factory_of<ex::ProviderAuthError>()},
                {"hello", es::factory_of<ex::ProviderBillingError>()}};
  // Detail before status.
  s.detail = "known";
  EXPECT_EQ(parse(s, Raw("a.B", "hello").status(404))->class_name, "ContextOverflowError");
  // Unknown detail lets later stages run; the invalid pattern ends the message stage.
  s.detail = "unknown";
  // The "hello" pattern after the broken one would give ProviderBillingError. ModelNotFoundError
  // shows that it was not used and that status 404 decided.
  EXPECT_EQ(parse(s, Raw("a.B", "hello").status(404))->class_name, "ModelNotFoundError");
  // Falsy values never resolve, even where the table holds the key.
  s.details = {{"", es::factory_of<ex::ContextOverflowError>()}};
  s.detail = "";
  // The detail "" is a key of the table and still does not resolve, and status 0 is passed over
  // too, so the strategy declines.
  EXPECT_FALSE(parse(s, Raw("a.B", "x").status(0)));
  // A throwing hook is skipped.
  s.detail_throws = true;
  // The hook's exception stays inside parse, and status 503 resolves the error as if there were no
  // detail.
  EXPECT_EQ(parse(s, Raw("a.B", "x").status(503))->class_name, "ProviderOverloadedError");
  // A throwing factory propagates.
  s.detail_throws = false;
  // In contrast to a hook, a table's factory is not shielded: its exception reaches the caller in
  // place of a coded error.
  s.details = {{"known", &throwing_factory}};
  s.detail = "known";
  EXPECT_THROW(parse(s, Raw("a.B", "x")), std::logic_error);
}

TEST(StrategyPipeline, DefaultStatusTableAndRetryAfterRules) {
  Custom s;
  // A null expected class means the strategy declines. The double 429.0 finds the same entry as
  // 429, while true is not taken for a number. The hint depends on the status as well as the
  // class: 503 and 529 both give ProviderOverloadedError, but only 503 keeps the 7 seconds.
  struct Case {
    json::value status;
    const char* expected;
    std::optional<std::int64_t> retry;
  } cases[] = {{402, "ProviderAuthError", {}},        {403, "ProviderAuthError", {}},
               {422, "ProviderInvalidArgsError", {}}, {529, "ProviderOverloadedError", {}},
               {500, "ProviderInternalError", {}},    {503, "ProviderOverloadedError", 7},
               {429, "ProviderRateLimitError", 7},    {429.0, "ProviderRateLimitError", 7},
               {408, nullptr, {}},                    {true, nullptr, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.status));
    auto o = parse(s, Raw("a.B", "x").status(c.status));
    if (!c.expected) {
      EXPECT_FALSE(o);
      continue;
    }
    ASSERT_TRUE(o);
    EXPECT_EQ(o->class_name, c.expected);
    EXPECT_EQ(o->retry_after, c.retry);
  }
  // Non-retryable 429: no hint.
  s.fallback = es::factory_of<ex::ContextOverflowError>();
  // The detail turns this 429 into ContextOverflowError. The status alone would allow the hint,
  // but the resulting class is not retryable, so it is dropped.
  s.details = {{"x", es::factory_of<ex::ContextOverflowError>()}};
  s.detail = "x";
  EXPECT_EQ(parse(s, Raw("a.B", "x").status(429))->retry_after, std::nullopt);
}

TEST(StrategyPipeline, HintGoesToTheInstanceOnly) {
  es::CommonExtractionStrategy s;
  // The error with the hint is built first on purpose. Had the hint been written into the recovery
  // data shared by the class, it would show up in the second error or in the class information
  // checked last.
  auto with = s.parse(ex::describe_raw_error(Raw("h.E").response(429, {{"retry-after", "3"}}).ptr()), "I");
  auto without = s.parse(ex::describe_raw_error(Raw("h.E").response(429).ptr()), "I");
  EXPECT_EQ((*with)->recovery().at("retry_after_seconds").as_int64(), 3);
  EXPECT_FALSE((*without)->recovery().contains("retry_after_seconds"));
  EXPECT_EQ(ex::ProviderRateLimitError::static_class_info().recovery, (json::object{{"retryable", true}}));
}

TEST(PatternMatching, DialectAndMatchingRule) {
  // A pattern must match from the start of the message but need not reach its end, so finding a
  // word further in takes a leading ".*". That prefix stops at a line feed, which hides words on
  // later lines. The lookahead pair accepts "xa" and rejects "xab" because the second one forbids
  // any "b".
  struct Case {
    const char* pattern;
    const char* message;
    bool matches;
  } cases[] = {
      {"hello", "Hello world", true},         // anchored prefix, any case
      {"world", "Hello world", false},        // not a search
      {".*world", "hello\nworld", false},     // dot does not cross LF
      {".*world", "hello\rworld", true},      // but does cross CR
      {"(?i).*x(?P<n>\\d+)y", "aX12Y", true},  // inline flag and P-named group
      {"(?=.*a)(?!.*b).*", "xa", true},
      {"(?=.*a)(?!.*b).*", "xab", false},
      {".*\\bcap\\b.*?end", "a cap the END", true},
      {".*é", "CAFÉ", true},                 // case folding beyond ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(es::match_message_pattern(c.pattern, c.message), c.matches);
  }
  // Called directly, a broken pattern throws; it is the message stage of the pipeline that absorbs
  // this, as the stage test above shows.
  EXPECT_THROW(es::match_message_pattern("(unclosed", "x"), qorv_core::ValueError);
}

TEST(PatternMatching, HugeMessageStillClassifies) {
  // The whole table runs against a 200 KB message that repeats words of the context patterns.
  std::string filler;
  while (filler.size() < 200 * 1024) filler += "request token prompt input ";
  es::OpenAIExtractionStrategy s;
  // The deciding phrase stands at the front, within the part that is searched. A matcher that gave
  // up on long input would lose the rate-limit class.
  auto o = parse(s, Raw("openai.BadRequestError", "Rate limit reached for requests. " + filler));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->class_name, "ProviderRateLimitError");
  // Text beyond the cap is not looked at.
  auto late = parse(s, Raw("openai.BadRequestError", filler + " credit insufficient balance"));
  ASSERT_TRUE(late);
  // The billing words come after the filler, past the cap, so the message does not decide and the
  // exception's name does.
  EXPECT_EQ(late->debug_key, "exception_name");
}

TEST(OpenRouterBodies, LimitSourceAndErrorTypeReaders) {
  // If "error" is an object, its own metadata is the one read, even when missing; a string there
  // lets the top-level metadata count. A limit source that is not a string is ignored. An
  // "error_type" inside "detail" wins over the top-level one, even when empty. Without one,
  // non-empty "reasons" give "moderation", ahead of "patterns", which give "guardrail"; empty
  // lists and objects give neither. Metadata inside "detail" is not consulted.
  struct Case {
    const char* body;
    std::optional<std::string> limit_source, error_type;
  } cases[] = {
      {R"("text")", {}, {}},
      {R"({"metadata":{"limit_source":"s"}})", "s", {}},
      {R"({"error":"t","metadata":{"limit_source":"s"}})", "s", {}},
      {R"({"error":{},"metadata":{"limit_source":"s","reasons":[1]}})", {}, {}},
      {R"({"error":{"metadata":{"limit_source":5}}})", {}, {}},
      {R"({"detail":{"error_type":"d"},"error_type":"top"})", {}, "d"},
      {R"({"detail":{"error_type":""},"error_type":"top"})", {}, ""},
      {R"({"error":{"metadata":{"reasons":["r"],"patterns":["p"]}}})", {}, "moderation"},
      {R"({"metadata":{"patterns":["p"]}})", {}, "guardrail"},
      {R"({"error":{"metadata":{"reasons":[],"patterns":{}}}})", {}, {}},
      {R"({"detail":{"metadata":{"reasons":["r"]}}})", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    json::value body = json::parse(c.body);
    EXPECT_EQ(es::extract_openrouter_limit_source(body), c.limit_source);
    EXPECT_EQ(es::extract_openrouter_error_type(body), c.error_type);
  }
}

TEST(Tables, DerivedTablesKeepOrderAndReplaceInPlace) {
  EXPECT_EQ(es::HTTP_STATUS_TO_EXCEPTION_MAP().size(), 10u);
  // The derived table starts from the 10 shared statuses. The entry for 402 keeps index 3 but now
  // builds ProviderBillingError, and added keys follow from index 10, starting with 408, which
  // makes 13 in all.
  const auto& dazirevu = es::DAZIREVU_STATUS_CODE_MAPPING();
  ASSERT_EQ(dazirevu.size(), 13u);
  EXPECT_EQ(std::get<std::int64_t>(dazirevu.entries()[3].first), 402);
  EXPECT_EQ(dazirevu.entries()[3].second, es::factory_of<ex::ProviderBillingError>());
  EXPECT_EQ(std::get<std::int64_t>(dazirevu.entries()[10].first), 408);
  // The sizes are pinned, so adding or removing a table entry means changing the number here as
  // well.
  EXPECT_EQ(es::JINA_STATUS_CODE_MAPPING().size(), 107u);
  EXPECT_EQ(es::BEDROCK_EXCEPTION_MAPPING().size(), 67u);
  const auto& names = es::DAZIREVU_EXCEPTION_MAPPING();
  ASSERT_EQ(names.size(), 14u);
  EXPECT_EQ(std::get<std::string>(names.entries()[0].first), "httpx2.RemoteProtocolError");
  es::GoogleExtractionStrategy google;
  EXPECT_EQ(std::get<std::int64_t>(google.status_code_mapping().entries().back().first), 504);
}

TEST(Extractors, MakeProviderExtractorRules) {
  auto type = ee::make_provider_extractor(ee::strategy_type<es::CommonExtractionStrategy>());
  // The extractor's name comes from the first strategy's, with "ExtractionStrategy" replaced by
  // "ErrorExtractor". The common strategy is not appended when it is already given.
  EXPECT_EQ(type->name(), "CommonErrorExtractor");
  EXPECT_EQ(strategy_names(*(*type)()), std::vector<std::string>{"CommonExtractionStrategy"});

  auto a = ee::make_provider_extractor(ee::strategy_type<es::AnthropicExtractionStrategy>());
  auto first = (*a)(), second = (*a)();
  // The common strategy is added at the end of a list that lacks it, which gives every such
  // extractor a general last resort.
  EXPECT_EQ(strategy_names(*first), (std::vector<std::string>{"AnthropicExtractionStrategy", "CommonExtractionStrategy"}));
  // Each extractor builds its own strategy objects, so two extractors of one type share none.
  EXPECT_NE(first->_extractors()[0].get(), second->_extractors()[0].get());

  auto kept = ee::make_provider_extractor(
      {ee::strategy_type<es::CommonExtractionStrategy>(), ee::strategy_type<es::XAIExtractionStrategy>()});
  // The common strategy counts as present in any position. Here it comes first, stays there, and
  // no second one is added.
  EXPECT_EQ(kept->strategy_classes().size(), 2u);

  // Returns an empty string when nothing is thrown, so a missing refusal fails the comparison just
  // as a wrong message does.
  auto message_of = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const ex::BaseZavodizodError& e) {
      return e.class_name() + ": " + e.message().value_or("");
    }
    return "";
  };
  EXPECT_EQ(message_of([] { ee::make_provider_extractor(std::vector<ee::StrategyType>{}); }),
            "ZavodizodValueError: strategy_classes cannot be empty. Provide at least one strategy class and retry.");
  EXPECT_EQ(message_of([] {
              // The second entry has a name but no factory. The fault is found although the first
              // entry is valid, and the name is quoted in the message as given.
              ee::make_provider_extractor({ee::strategy_type<es::XAIExtractionStrategy>(), ee::StrategyType{"('A', 'B')", nullptr}});
            }),
            "ZavodizodTypeError: ('A', 'B') must be a class. Pass a class and retry.");
  // Only the name is wrong here, as the factory works. The extractor's name is made from this
  // suffix, so a primary class without it is refused.
  ee::StrategyType renamed{"XAIStrategy", [] { return std::make_unique<es::XAIExtractionStrategy>(); }};
  EXPECT_EQ(message_of([&] { ee::make_provider_extractor(renamed); }),
            "ZavodizodValueError: The primary strategy class name must end with 'ExtractionStrategy'. Rename the "
            "strategy class and retry.");
  // The factory's exception already surfaces while the extractor type is being made, not on first
  // use. It is wrapped in a ZavodizodTypeError that keeps the original as its cause.
  ee::StrategyType needs_args{"NeedsArgsExtractionStrategy",
                              []() -> std::unique_ptr<es::BaseExtractionStrategy> { throw qorv_core::TypeError("missing x"); }};
  try {
    ee::make_provider_extractor(needs_args);
    ADD_FAILURE();
  } catch (const ex::ZavodizodTypeError& e) {
    EXPECT_EQ(e.message(), "Each strategy class must be instantiable with no arguments. Remove required constructor "
                           "arguments and retry.");
    EXPECT_TRUE(e.cause());
  }
  // Every occurrence of the suffix is replaced, not just the last one, so a doubled suffix yields
  // a doubled "ErrorExtractor".
  ee::StrategyType twice{"XExtractionStrategyExtractionStrategy", [] { return std::make_unique<es::XAIExtractionStrategy>(); }};
  EXPECT_EQ(ee::make_provider_extractor(twice)->name(), "XErrorExtractorErrorExtractor");
}

TEST(Extractors, ResolveOrderAndFallback) {
  ee::CommonErrorExtractor common;
  auto coded = std::make_exception_ptr(ex::ProviderAuthError());
  // An error that is already coded comes back as the very same exception pointer, not as a copy or
  // a new wrapper.
  EXPECT_EQ(common.resolve(coded, "I"), coded);
  // A library error that is not an invoker error is classified like any other.
  auto value_error = std::make_exception_ptr(ex::ZavodizodValueError("bad"));
  EXPECT_EQ(outcome_of(common.resolve(value_error, "I")).class_name, "InvokerRuntimeError");
  // No strategy recognises this error, so the extractor falls back to InvokerRuntimeError and
  // records the invoker name it was given.
  auto o = outcome_of(common.resolve(std::make_exception_ptr(std::runtime_error("??")), "MyInvoker"));
  EXPECT_EQ(o.class_name, "InvokerRuntimeError");
  EXPECT_EQ(o.invoker_class, "MyInvoker");
}

TEST(Registry, CompositionPerProvider) {
  using V = std::vector<std::string>;
  // Builds a fresh extractor from the provider's registered type and lists its strategies; the
  // checks compare their order as well as their membership.
  auto names = [](ModelProvider p) { return strategy_names(*ee::get_error_extractor(p)()); };
  EXPECT_EQ(names(ModelProvider::OPENROUTER),
            (V{"DaziRevuExtractionStrategy", "OpenRouterOpenAIExtractionStrategy", "CommonExtractionStrategy"}));
  EXPECT_EQ(names(ModelProvider::OPENAI_CHAT_COMPLETIONS),
            (V{"OpenRouterOpenAIExtractionStrategy", "OpenAIExtractionStrategy", "CommonExtractionStrategy"}));
  V langchain{"LangChainExtractionStrategy", "OpenAIExtractionStrategy", "AnthropicExtractionStrategy",
              "BedrockExtractionStrategy",   "CohereExtractionStrategy", "GoogleExtractionStrategy",
              "CommonExtractionStrategy"};
  EXPECT_EQ(names(ModelProvider::LANGCHAIN), langchain);
  EXPECT_EQ(strategy_names(ee::LangChainErrorExtractor()), langchain);
  // The registered type and the class's own type have the same composition but are separate
  // objects, so comparing their addresses does not tell whether two extractors behave alike.
  EXPECT_NE(&ee::get_error_extractor(ModelProvider::LANGCHAIN), &ee::LangChainErrorExtractor::type());
  // This provider has no type of its own and refers to the common extractor's type object itself.
  EXPECT_EQ(&ee::get_error_extractor(ModelProvider::GROQ), &ee::CommonErrorExtractor::type());
  EXPECT_EQ(names(ModelProvider::PERPLEXITY), V{"CommonExtractionStrategy"});
  const auto& azure = ee::get_error_extractor(ModelProvider::AZURE_OPENAI);
  const auto& openai = ee::get_error_extractor(ModelProvider::OPENAI);
  EXPECT_NE(&azure, &openai);
  // Two distinct types may carry one name, so a name does not identify a provider.
  EXPECT_EQ(azure.name(), openai.name());
  EXPECT_EQ(ee::get_error_extractor(ModelProvider::DAZIREVU).name(), "DaziRevuErrorExtractor");
  // The name follows the first strategy in the list, so this matches the DAZIREVU extractor's name
  // although the composition has three strategies instead of two.
  EXPECT_EQ(ee::get_error_extractor(ModelProvider::OPENROUTER).name(), "DaziRevuErrorExtractor");
  EXPECT_EQ(names(ModelProvider::DAZIREVU).size(), 2u);

  auto all = ee::get_all_provider_extractors(), again = ee::get_all_provider_extractors();
  // A provider extractor added to the list changes this count, and possibly the first or last name
  // checked below.
  ASSERT_EQ(all.size(), 19u);
  EXPECT_EQ(all.front()->class_name(), "AnthropicErrorExtractor");
  EXPECT_EQ(all.back()->class_name(), "XAIErrorExtractor");
  // Each call builds new extractors with their own strategies, so the two lists share no
  // instances.
  EXPECT_NE(all[0]->_extractors()[0].get(), again[0]->_extractors()[0].get());
}

TEST(Translator, PassesLibraryErrorsCancellationAndRetryTimeout) {
  ex::InvokerErrorTranslator t(ModelProvider::GROQ, "GroqInvoker");
  // All four must come back as the same pointer. Unlike the extractor's resolve, which classifies
  // a ZavodizodValueError, the translator leaves it alone. The operation_aborted code is how Asio
  // reports cancellation, which would no longer be recognisable as such once wrapped.
  for (auto p : {std::make_exception_ptr(ex::InvokerRuntimeError()), std::make_exception_ptr(ex::ZavodizodValueError("v")),
                 std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
                 std::make_exception_ptr(qorv_core::TimeoutError("attempt timed out"))})
    EXPECT_EQ(t(p), p);
  auto translated = t(std::make_exception_ptr(std::runtime_error("unknown")));
  // Translating a second time changes nothing, because the result is already an invoker error.
  // Nested calls therefore do not wrap it twice.
  EXPECT_EQ(t(translated), translated);
  Outcome o = outcome_of(translated);
  EXPECT_EQ(o.class_name, "InvokerRuntimeError");
  EXPECT_EQ(o.invoker_class, "GroqInvoker");
  ex::InvokerErrorTranslator other(ModelProvider::GROQ, "GroqInvoker");
  // Each translator holds its own extractor, even for the same provider and invoker name.
  EXPECT_NE(&t._extractor(), &other._extractor());
}

TEST(Translator, CoreTransportFailuresGetTransportKinds) {
  namespace net = qorv_core::net;
  ex::InvokerErrorTranslator t(ModelProvider::DEEPINFRA, "I");
  // The first two errors carry an HTTP status and are classified by it; the rest have none and are
  // told apart by their kind, with a cut stream counted as a connection failure. "Retry-After"
  // yields the hint here just as the lower-case spelling does in the tests above.
  struct Case {
    std::exception_ptr error;
    const char* expected;
    std::optional<std::int64_t> retry;
  } cases[] = {
      {std::make_exception_ptr(net::HttpStatusError(429, "Too Many Requests", {{"Retry-After", "4"}}, "{}")),
       "ProviderRateLimitError", 4},
      {std::make_exception_ptr(net::HttpStatusError(404, "Not Found", {}, "")), "ModelNotFoundError", {}},
      {std::make_exception_ptr(net::ConnectionError("Could not connect to https://h: Connection refused.")),
       "APIConnectionError", {}},
      {std::make_exception_ptr(net::TransportTimeoutError("Timed out after 5 ms connecting to https://h.")),
       "APITimeoutError", {}},
      {std::make_exception_ptr(net::StreamCutError("The connection closed before the response body was complete.")),
       "APIConnectionError", {}},
      {std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_refused)),
       "APIConnectionError", {}},
  };
  for (const auto& c : cases) {
    Outcome o = outcome_of(t(c.error));
    EXPECT_EQ(o.class_name, c.expected);
    EXPECT_EQ(o.retry_after, c.retry);
  }
}

}  // namespace QORV_UNITY_ID
