// Per provider: raw failure (kind name, status, code, message, body) -> coded class, the
// classification's debug entry and the recorded retry-after, through the registry's extractor.
#include <gtest/gtest.h>

#include "error_translation/support.hpp"
#include "qorv_core/net/frames.hpp"
#include "qorv_zavodizod/exceptions/error_extractor.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

using namespace classification_test;
using qorv_zavodizod::schema::ModelProvider;
using H = qorv_zavodizod::utils::HeaderList;

namespace {

// One case of a table: a raw failure and what must come out of resolving it. The tables fill it by
// position, so a field added anywhere but at the end shifts the values of the rows, and one added
// at the end needs a default, as retry_after has.
struct Row {
  const char* label;
  ModelProvider provider;
  Raw raw;
  const char* expected;
  const char* key;  // "" for no classification entry
  // What the classification recorded, and its form depends on key: for "message" it is the text of
  // the pattern that matched, not the message itself; for "status_code" a number; for
  // "exception_name" the kind name; for "response_detail" a code or reason. A change to a
  // pattern's text in the classifier therefore breaks its row here, even if it still matches the
  // same messages.
  json::value value;
  // A row that leaves this out still makes a check: it demands that no hint was recorded. Several
  // rows send a Retry-After header and omit this field to show that the class they expect drops
  // the hint.
  std::optional<std::int64_t> retry_after = std::nullopt;
};

// Resolves each row and compares the whole outcome. The checks are EXPECT and not ASSERT, so a
// wrong row does not hide the results of the rows after it.
void run(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // The label stays attached until the end of this iteration, which is what ties a failed check
    // below to its row.
    SCOPED_TRACE(row.label);
    // The registry gives back a factory and the second call builds the extractor. Each row gets
    // its own, so a row does not depend on the ones before it through the extractor.
    auto extractor = ex::get_error_extractor(row.provider)();
    Outcome o = outcome_of(extractor->resolve(row.raw.ptr(), "TestInvoker"));
    EXPECT_EQ(o.class_name, row.expected);
    EXPECT_EQ(o.debug_key, row.key);
    // Rows without a classification entry carry nullptr as a filler, so the value is compared only
    // when a key is expected. The key itself is compared above in both cases. The key pointer must
    // not be null, as its first character is read here.
    if (*row.key) EXPECT_EQ(o.debug_value, row.value);
    EXPECT_EQ(o.retry_after, row.retry_after);
    EXPECT_EQ(o.invoker_class, "TestInvoker");
  }
}

// The header is spelt with capitals here and in lower case in the next constant and in the Bedrock
// rows, so the lookup has to accept both spellings.
const H retry7{{"Retry-After", "7"}};
// 1500 ms is recorded as 2 whole seconds. As 1.5 lies halfway, these rows show that the value is
// not cut down to 1, but do not tell rounding up from rounding to nearest.
const H retry_ms{{"retry-after-ms", "1500"}};

}  // namespace

// The insufficient_quota code alone means billing, but wording about throttling in the message
// turns it into a rate limit. The row with a line break shows the limit of that: the patterns
// match from the start of the text and the dot stops at a newline, so "exceeded token rate limit"
// on the second line is not seen and the code decides.
TEST(ProviderTables, OpenAI) {
  // The status comes from status_code first and then from code. A 0 counts as missing, so the code
  // "503" is used and recorded as the number 503. The text "502" does not count as missing: the
  // code 400 behind it is not recorded, and the kind name decides.
  const auto P = ModelProvider::OPENAI;
  // Order matters where two patterns fit. "Rate limit not set; limit exceeded" satisfies both the
  // rate-limit pattern and the "not set" one, and the former must be tried first; "rate limit not
  // set for model" has none of the words reached, exceeded or limited, so it falls to the latter.
  // The pattern for requested and max tokens shuts out per-minute wording, which would otherwise
  // turn a throttle into a context overflow.
  run({
      {"quota with billing wording", P,
       Raw("openai.RateLimitError", "You exceeded your current quota, please check your plan and billing details.")
           .code("insufficient_quota").status_code(429).response(429, retry7),
       "ProviderBillingError", "response_detail", "insufficient_quota"},
      {"quota with throttle wording", P,
       Raw("openai.RateLimitError", "Requests exceeded token rate limit for this deployment.")
           .code("insufficient_quota").status_code(429).response(429, retry_ms),
       "ProviderRateLimitError", "message", R"((?i)(?=.*rate\s*limit)(?=.*\b(reached|exceeded|limited)\b).*)", 2},
      {"quota with tokens per minute", P,
       Raw("openai.RateLimitError", "Too many tokens per minute for this org").code("insufficient_quota").status_code(429),
       "ProviderRateLimitError", "message", R"((?i).*token.*(per\s*min(ute)?|tpm)\b.*)"},
      {"throttle wording after a line break", P,
       Raw("openai.RateLimitError", "Quota issue\nexceeded token rate limit").code("insufficient_quota"),
       "ProviderBillingError", "response_detail", "insufficient_quota"},
      {"numeric code text goes to the status", P, Raw("openai.APIError", "boom").code("429"),
       "ProviderRateLimitError", "status_code", 429},
      {"status_code text wins over code", P, Raw("openai.BadRequestError", "x").code(400).status_code("502"),
       "ProviderInvalidArgsError", "exception_name", "openai.BadRequestError"},
      {"status_code 0 counts as missing", P, Raw("openai.APIError", "x").status_code(0).code("503"),
       "ProviderOverloadedError", "status_code", 503},
      {"boolean code is no detail nor status", P, Raw("openai.AuthenticationError", "x").code(true),
       "ProviderAuthError", "exception_name", "openai.AuthenticationError"},
      {"conflict is an overload", P, Raw("openai.ConflictError", "x").status_code(409), "ProviderOverloadedError",
       "exception_name", "openai.ConflictError"},
      {"rate limit not set but exceeded: entry 12 wins", P,
       Raw("openai.BadRequestError", "Rate limit not set; limit exceeded"), "ProviderRateLimitError", "message",
       R"((?i)(?=.*rate\s*limit)(?=.*\b(reached|exceeded|limited)\b).*)"},
      {"rate limit not set", P, Raw("openai.BadRequestError", "rate limit not set for model"),
       "ProviderInvalidArgsError", "message", R"((?i).*rate\s*limit.*not\s*set.*)"},
      {"no organization", P, Raw("openai.PermissionDeniedError", "x").code("no_organization").status_code(403),
       "ProviderAuthError", "response_detail", "no_organization"},
      {"context length", P,
       Raw("openai.BadRequestError", "This model's maximum context length is 8192 tokens.").status_code(400),
       "ContextOverflowError", "message", R"((?i).*maximum\s+context\s+length\s+is\s+\d+\s+tokens.*)"},
      {"requested vs max tokens", P, Raw("openai.BadRequestError", "Requested 9000 tokens, max 8192 tokens"),
       "ContextOverflowError", "message",
       R"((?i)(?!.*\b(per\s*minute|tokens\s*per\s*min|tpm)\b).*(Requested\s+(?P<requested>\d+)\s+tokens.*?max\s+(?P<max>\d+)\s+tokens).*)"},
      {"429 retry-after recorded", P, Raw("openai.RateLimitError", "slow down please").status_code(429).response(429, retry7),
       "ProviderRateLimitError", "status_code", 429, 7},
      {"500 records no retry-after", P, Raw("openai.InternalServerError", "oops").status_code(500).response(500, retry7),
       "ProviderInternalError", "status_code", 500},
      {"embedded error without status", P, Raw("openai.APIConnectionError", "Connection error."),
       "APIConnectionError", "exception_name", "openai.APIConnectionError"},
      {"unknown kind falls to common and then runtime", P, Raw("openai.APIError", "weird"), "InvokerRuntimeError", "",
       nullptr},
  });
}

// Both providers receive failures of the openai kinds, so what sets them apart is where they look
// in the body: under error.metadata, under metadata or under detail.
TEST(ProviderTables, OpenRouterAndChatCompletions) {
  const auto CC = ModelProvider::OPENAI_CHAT_COMPLETIONS;
  const auto OR = ModelProvider::OPENROUTER;
  // An unknown limit source must not end the search: with "other" the code rate_limit_exceeded is
  // still read. In the moderation row the recorded detail is a fixed word, "moderation", since the
  // body holds only a list of reasons. The OpenRouter rows that have a status set it through
  // status and not status_code.
  run({
      {"in-flight budget under error.metadata", CC,
       Raw("openai.RateLimitError", "x").status_code(429).response(429, retry7)
           .body(R"({"error":{"metadata":{"limit_source":"openrouter_in_flight_budget"}}})"),
       "ProviderRateLimitError", "response_detail", "openrouter_in_flight_budget", 7},
      {"402 is billing", CC, Raw("openai.APIStatusError", "x").status_code(402), "ProviderBillingError", "status_code", 402},
      {"408 is a time-out", CC, Raw("openai.APIStatusError", "x").status_code(408), "APITimeoutError", "status_code", 408},
      {"other limit source: the OpenAI strategy behind reads the code", CC,
       Raw("openai.APIStatusError", "x").code("rate_limit_exceeded").body(R"({"metadata":{"limit_source":"other"}})"),
       "ProviderRateLimitError", "response_detail", "rate_limit_exceeded"},
      {"openrouter: error type under detail", OR,
       Raw("openai.BadRequestError", "x").status(400).body(R"({"detail":{"error_type":"max_tokens_exceeded"}})"),
       "ContextOverflowError", "response_detail", "max_tokens_exceeded"},
      {"openrouter: moderation metadata", OR,
       Raw("openai.BadRequestError", "x").body(R"({"error":{"metadata":{"reasons":["violence"]}}})"),
       "ProviderInvalidArgsError", "response_detail", "moderation"},
      {"openrouter: 402 status field", OR, Raw("openai.APIStatusError", "x").status(402), "ProviderBillingError",
       "status_code", 402},
  });
}

// The type in the body decides before the status for overloaded_error and api_error, while a 429
// with rate_limit_error is recorded under its status. The 529 row sends a Retry-After of 7 and
// expects no hint, unlike the 429 row.
TEST(ProviderTables, Anthropic) {
  const auto P = ModelProvider::ANTHROPIC;
  // Message patterns come before the status: a 400 is a context overflow or a billing error if the
  // text says so, and invalid arguments otherwise. The credit pattern is written in lower case
  // without a flag, so matching must ignore case by itself. The dot must stop at a newline yet run
  // over a carriage return, a point on which regex engines differ, so a change of engine shows up
  // in these two rows.
  run({
      {"overloaded body with 529", P,
       Raw("anthropic.APIStatusError", "x").status_code(529).response(529, retry7)
           .body(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       "ProviderOverloadedError", "response_detail", "overloaded_error"},
      {"api_error with 500", P,
       Raw("anthropic.InternalServerError", "x").status_code(500).body(R"({"error":{"type":"api_error"}})"),
       "ProviderInternalError", "response_detail", "api_error"},
      {"429 with retry-after", P,
       Raw("anthropic.RateLimitError", "x").status_code(429).response(429, retry7)
           .body(R"({"error":{"type":"rate_limit_error"}})"),
       "ProviderRateLimitError", "status_code", 429, 7},
      {"prompt too long", P, Raw("anthropic.BadRequestError", "prompt is too long: 210000 tokens > 200000 maximum").status_code(400),
       "ContextOverflowError", "message", R"(.*prompt\s+is\s+too\s+long.*\d+\s+tokens\s*>\s*\d+\s+maximum.*)"},
      {"prompt too long without counts", P, Raw("anthropic.BadRequestError", "prompt is too long").status_code(400),
       "ProviderInvalidArgsError", "status_code", 400},
      {"credit balance in capitals", P, Raw("anthropic.BadRequestError", "Your CREDIT BALANCE IS TOO LOW").status_code(400),
       "ProviderBillingError", "message", ".*credit balance is too low.*"},
      {"phrase after a line break", P, Raw("anthropic.BadRequestError", "error\ncredit balance is too low").status_code(400),
       "ProviderInvalidArgsError", "status_code", 400},
      {"carriage return stays on the line", P, Raw("anthropic.BadRequestError", "x\rcredit balance is too low"),
       "ProviderBillingError", "message", ".*credit balance is too low.*"},
      {"generic client error is model-not-found", P, Raw("anthropic.AnthropicError", "x"), "ModelNotFoundError",
       "exception_name", "anthropic.AnthropicError"},
      {"504 with internal server error kind", P, Raw("anthropic.InternalServerError", "x").status_code(504),
       "ProviderInternalError", "exception_name", "anthropic.InternalServerError"},
  });
}

// Here the numeric code serves as the status. The hint is kept for 429 and 503 but dropped for
// 504, and also for a 429 whose message speaks of quota and billing, because that message is
// matched before the status.
TEST(ProviderTables, Google) {
  const auto P = ModelProvider::GOOGLE;
  // The token-count pattern wants the count in parentheses: "(5000)" is a context overflow, while
  // a bare "5000" leaves the decision to the 400. For credentials, the details list is searched
  // past its first entry, and a reason counts only in an entry whose type is ErrorInfo. Any row
  // where the reason is of another kind or in another entry type stays with its status.
  run({
      {"504 is a time-out without hint", P, Raw("google.genai.errors.ServerError", "x").code(504).response(504, retry7),
       "APITimeoutError", "status_code", 504},
      {"quota on 429 is billing", P,
       Raw("google.genai.errors.ClientError", "You EXCEEDED your current quota, see Plan and Billing details").code(429)
           .response(429, retry7),
       "ProviderBillingError", "message", R"((?i).*exceeded your current quota.*plan and billing details.*)"},
      {"429 records the hint", P, Raw("google.genai.errors.ClientError", "Resource exhausted").code(429).response(429, retry7),
       "ProviderRateLimitError", "status_code", 429, 7},
      {"503 records the hint", P, Raw("google.genai.errors.ServerError", "x").code(503).response(503, retry_ms),
       "ProviderOverloadedError", "status_code", 503, 2},
      {"input token count", P, Raw("google.genai.errors.ClientError", "input token count (5000) exceeds the maximum of 4096 tokens"),
       "ContextOverflowError", "message", R"(.*input\s+token\s.*\(\d+\).*exceeds.*maximum.*tokens.*)"},
      {"input token count without parentheses", P,
       Raw("google.genai.errors.ClientError", "input token count 5000 exceeds the maximum of 4096 tokens").code(400),
       "ProviderInvalidArgsError", "status_code", 400},
      {"deadline kind without code", P, Raw("google.genai.errors.DeadlineExceeded", "x"), "APITimeoutError",
       "exception_name", "google.genai.errors.DeadlineExceeded"},
      {"409 aborted", P, Raw("google.genai.errors.Aborted", "x").code(409), "ProviderInvalidArgsError", "exception_name",
       "google.genai.errors.Aborted"},
      {"credential reason on 400 is auth", P,
       Raw("google.genai.errors.InvalidArgument", "API key expired. Please renew the API key.").code(400)
           .body(R"({"code": 400, "status": "INVALID_ARGUMENT", "details": [
                  {"@type": "type.googleapis.com/google.rpc.LocalizedMessage", "locale": "en-US"},
                  {"@type": "type.googleapis.com/google.rpc.ErrorInfo", "reason": "API_KEY_INVALID",
                   "domain": "googleapis.com"}]})"),
       "ProviderAuthError", "response_detail", "API_KEY_INVALID"},
      {"other reason on 400 stays", P,
       Raw("google.genai.errors.InvalidArgument", "x").code(400)
           .body(R"({"details": [{"@type": "type.googleapis.com/google.rpc.ErrorInfo", "reason": "SERVICE_DISABLED"}]})"),
       "ProviderInvalidArgsError", "status_code", 400},
      {"reason outside an ErrorInfo is not read", P,
       Raw("google.genai.errors.InvalidArgument", "x").code(400)
           .body(R"({"details": [{"@type": "type.googleapis.com/google.rpc.Help", "reason": "API_KEY_INVALID"}]})"),
       "ProviderInvalidArgsError", "status_code", 400},
  });
}

// The gRPC code alone decides. It is given as a number and recorded as the name of the code, for
// example 14 as StatusCode.UNAVAILABLE. The same word in the message has no effect.
TEST(ProviderTables, XAI) {
  const auto P = ModelProvider::XAI;
  run({
      {"unavailable", P, Raw("grpc.aio.AioRpcError", "x").grpc(14), "APIConnectionError", "response_detail",
       "StatusCode.UNAVAILABLE"},
      {"resource exhausted", P, Raw("grpc.aio.AioRpcError", "x").grpc(8), "ProviderRateLimitError", "response_detail",
       "StatusCode.RESOURCE_EXHAUSTED"},
      {"aborted", P, Raw("grpc.aio.AioRpcError", "x").grpc(10), "ProviderConflictError", "response_detail",
       "StatusCode.ABORTED"},
      {"not found", P, Raw("grpc.aio.AioRpcError", "x").grpc(5), "ModelNotFoundError", "response_detail",
       "StatusCode.NOT_FOUND"},
      {"cancelled has no row", P, Raw("grpc.aio.AioRpcError", "x").grpc(1), "InvokerRuntimeError", "", nullptr},
      {"no code whatever the text", P, Raw("xai_sdk.Error", "UNAVAILABLE"), "InvokerRuntimeError", "", nullptr},
  });
}

TEST(ProviderTables, Bedrock) {
  const auto P = ModelProvider::BEDROCK;
  // Builds the error response as JSON text, where Bedrock's status and headers sit. The headers
  // argument is pasted in unescaped, so it must itself be a valid JSON object, "{}" for none. With
  // 429 and a retry-after of 7 the result is
  // {"ResponseMetadata":{"HTTPStatusCode":429,"HTTPHeaders":{"retry-after":"7"}}}.
  auto meta = [](int status, const char* headers) {
    return std::string(R"({"ResponseMetadata":{"HTTPStatusCode":)") + std::to_string(status) + R"(,"HTTPHeaders":)" +
           headers + "}}";
  };
  // Messages are matched before the status, which can change the class: "Rate of requests exceeds
  // the allowed limit" contains "request" followed by "exceeds", so it is a context overflow in
  // spite of its 429, and the hint is lost with it. "Too many requests" has nothing fitting after
  // "request" and stays a rate limit with 7. The word boundary after "invalid" is what keeps
  // "invalidated" from matching.
  run({
      {"404 is invalid args", P, Raw("botocore.exceptions.ClientError", "x").aws(meta(404, "{}")),
       "ProviderInvalidArgsError", "status_code", 404},
      {"429 records the hint", P, Raw("botocore.exceptions.ClientError", "Too many requests").aws(meta(429, R"({"retry-after":"7"})")),
       "ProviderRateLimitError", "status_code", 429, 7},
      {"503 records the hint", P, Raw("botocore.exceptions.ClientError", "x").aws(meta(503, R"({"retry-after":"7"})")),
       "ProviderOverloadedError", "status_code", 503, 7},
      {"maxLength before status", P,
       Raw("botocore.exceptions.ClientError", "Malformed input request: expected maxLength: 50000, actual: 62000")
           .aws(meta(400, "{}")),
       "ContextOverflowError", "message",
       R"(.*(expected\s+maxLength:\s*(?P<expected>\d+),\s*actual:\s*(?P<actual>\d+)).*)"},
      {"rate wording becomes context overflow", P,
       Raw("botocore.exceptions.ClientError", "Rate of requests exceeds the allowed limit").aws(meta(429, R"({"retry-after":"7"})")),
       "ContextOverflowError", "message", R"(.*((input|request|prompt).*(too\s+(long|large)|exceed(s|ed)?\s+)).*)"},
      {"invalid model identifier", P, Raw("botocore.exceptions.ClientError", "The provided model identifier is invalid."),
       "ModelNotFoundError", "message",
       R"(.*(?:\bmodel(?:\s+identifier)?(?:\s+'[^']+')?\s+is\s+invalid\b|\binvalid\s+model(?:\s+identifier)?\b).*)"},
      {"invalidated does not match", P, Raw("botocore.exceptions.ClientError", "The model is invalidated"),
       "InvokerRuntimeError", "", nullptr},
      {"read timeout kind", P, Raw("botocore.exceptions.ReadTimeoutError", "x"), "APITimeoutError", "exception_name",
       "botocore.exceptions.ReadTimeoutError"},
      {"529 alone is not resolved by bedrock; common has no response", P,
       Raw("botocore.exceptions.ClientError", "x").aws(meta(529, "{}")), "InvokerRuntimeError", "", nullptr},
  });
}

// Each row names its own provider, as two share the table. LangChain's codes are compared with
// their case: model_not_found in lower case is passed over and the openai kind decides. A known
// code beats the kind, so OUTPUT_PARSING_FAILURE wins over anthropic.RateLimitError. For LiteLLM a
// context window error is invalid arguments, not the ContextOverflowError that other providers
// give.
TEST(ProviderTables, LangChainAndLiteLLM) {
  run({
      {"rate limit code", ModelProvider::LANGCHAIN, Raw("langchain_core.exceptions.X", "x").error_code("MODEL_RATE_LIMIT"),
       "ProviderRateLimitError", "response_detail", "MODEL_RATE_LIMIT"},
      {"lower-case code then openai kind", ModelProvider::LANGCHAIN,
       Raw("openai.NotFoundError", "x").error_code("model_not_found"), "ModelNotFoundError", "exception_name",
       "openai.NotFoundError"},
      {"langchain code before provider strategies", ModelProvider::LANGCHAIN,
       Raw("anthropic.RateLimitError", "x").error_code("OUTPUT_PARSING_FAILURE"), "ProviderInternalError",
       "response_detail", "OUTPUT_PARSING_FAILURE"},
      {"context window is invalid args", ModelProvider::LITELLM, Raw("litellm.ContextWindowExceededError", "x"),
       "ProviderInvalidArgsError", "exception_name", "litellm.ContextWindowExceededError"},
      {"unknown provider", ModelProvider::LITELLM, Raw("litellm.LiteLLMUnknownProvider", "x"), "ModelNotFoundError",
       "exception_name", "litellm.LiteLLMUnknownProvider"},
  });
}

// The pattern ".*max_tokens_exceeded" has nothing after the word and still fits
// "MAX_TOKENS_EXCEEDED for request", so a match has to begin at the start of the text but need not
// reach its end. A 429 records no hint here even with the header present, and a status given as
// text is not turned into a number.
TEST(ProviderTables, DaziRevu) {
  const auto P = ModelProvider::DAZIREVU;
  run({
      {"402 is billing", P, Raw("dazirevu_sdk._core.errors.DaziRevuAPIStatusError", "x").status(402), "ProviderBillingError",
       "status_code", 402},
      {"413 is context overflow", P, Raw("dazirevu_sdk._core.errors.DaziRevuAPIStatusError", "x").status(413),
       "ContextOverflowError", "status_code", 413},
      {"504 is a time-out", P, Raw("dazirevu_sdk._core.errors.DaziRevuAPIStatusError", "x").status(504),
       "APITimeoutError", "status_code", 504},
      {"429 carries no hint", P, Raw("dazirevu_sdk._core.errors.DaziRevuAPIStatusError", "x").status(429).response(429, retry7),
       "ProviderRateLimitError", "status_code", 429},
      {"empty limit source falls to the error type", P,
       Raw("x.Error", "x").status(400).body(R"({"metadata":{"limit_source":""},"error_type":"refusal"})"),
       "ProviderInvalidArgsError", "response_detail", "refusal"},
      {"word in capitals on the first line", P, Raw("x.Error", "MAX_TOKENS_EXCEEDED for request"),
       "ContextOverflowError", "message", ".*max_tokens_exceeded"},
      {"status as text gives no status", P, Raw("x.Error", "x").status("429"), "InvokerRuntimeError", "", nullptr},
      {"httpx2 transport", P, Raw("httpx2.ConnectError", "x"), "APIConnectionError", "exception_name", "httpx2.ConnectError"},
      {"plain httpx reaches common", P, Raw("httpx.ReadTimeout", "x"), "APITimeoutError", "exception_name",
       "httpx.ReadTimeout"},
      {"validation error", P, Raw("dazirevu_sdk._core.errors.DaziRevuAPIResponseValidationError", "x"),
       "ProviderInternalError", "exception_name", "dazirevu_sdk._core.errors.DaziRevuAPIResponseValidationError"},
  });
}

TEST(ProviderTables, Jina) {
  const auto P = ModelProvider::JINA;
  std::vector<Row> rows;
  // These four statuses are taken out of the 5xx range, so they must be looked up before the range
  // in the next loop. The loops reuse one label for several rows; the expected status tells them
  // apart.
  for (int s : {502, 503, 504, 529}) rows.push_back({"overloaded", P, Raw("aiohttp.ClientResponseError", "x").status(s), "ProviderOverloadedError", "status_code", s});
  // The values sit around the four exceptions (501, 505, 528, 530) and at both ends of the range
  // (500, 599). The message says "rate limit" to show that it does not sway the class.
  for (int s : {500, 501, 505, 528, 530, 599}) rows.push_back({"internal", P, Raw("aiohttp.ClientResponseError", "rate limit").status(s), "ProviderInternalError", "status_code", s});
  // 600 is the first value past the range. 408 and 413 have a class for some other providers, but
  // not for this one.
  for (int s : {600, 408, 413, 302}) rows.push_back({"no row", P, Raw("aiohttp.ClientResponseError", "x").status(s), "InvokerRuntimeError", "", nullptr});
  rows.push_back({"status wins over response", P, Raw("x.E", "x").status(404).response(503), "ModelNotFoundError", "status_code", 404});
  // Null counts as missing, so the response's 503 is used; in the row before, a present 404 hides
  // it. Text, as in the next row, is neither missing nor a usable status.
  rows.push_back({"null status reads the response", P, Raw("httpx.HTTPStatusError", "x").status(nullptr).response(503), "ProviderOverloadedError", "status_code", 503});
  rows.push_back({"text status is not consulted further", P, Raw("x.E", "x").status("503"), "InvokerRuntimeError", "", nullptr});
  run(rows);
}

// The message is tried before the kind, so Cohere's BadRequestError with "input text is too long"
// is a context overflow. Its token patterns ask for white space between the words, hence
// "max_tokens" does not match. A gateway time-out counts as an overload here, not as
// APITimeoutError.
TEST(ProviderTables, CohereTwelveLabsVoyage) {
  run({
      {"cohere input too long beats bad request", ModelProvider::COHERE,
       Raw("cohere.errors.bad_request_error.BadRequestError", "input text is too long"), "ContextOverflowError", "message",
       R"(.*(input.*too\s+long|text.*too\s+long).*)"},
      {"cohere TOKEN LIMIT", ModelProvider::COHERE, Raw("cohere.errors.x.Y", "TOKEN LIMIT hit"), "ContextOverflowError",
       "message", R"(.*(exceeds?\s+maximum|max\s+tokens?|token\s+limit).*)"},
      {"cohere max_tokens joined does not match", ModelProvider::COHERE, Raw("cohere.errors.x.Y", "max_tokens bad"),
       "InvokerRuntimeError", "", nullptr},
      {"cohere gateway timeout is an overload", ModelProvider::COHERE,
       Raw("cohere.errors.gateway_timeout_error.GatewayTimeoutError", ""), "ProviderOverloadedError", "exception_name",
       "cohere.errors.gateway_timeout_error.GatewayTimeoutError"},
      {"twelvelabs order of parts", ModelProvider::TWELVELABS, Raw("twelvelabs.BadRequestError", "input less than token length"),
       "ProviderInvalidArgsError", "exception_name", "twelvelabs.BadRequestError"},
      {"twelvelabs not found", ModelProvider::TWELVELABS, Raw("twelvelabs.NotFoundError", "x"), "ModelNotFoundError",
       "exception_name", "twelvelabs.NotFoundError"},
      {"voyage try again", ModelProvider::VOYAGE, Raw("voyageai.error.TryAgain", "x"), "ProviderRateLimitError",
       "exception_name", "voyageai.error.TryAgain"},
      {"voyage too long", ModelProvider::VOYAGE, Raw("voyageai.error.InvalidRequestError", "Input is too long"),
       "ContextOverflowError", "message", R"(.*(too\s+long|exceeds?\s+.*token|maximum.*token).*)"},
  });
}

// The common strategy takes the status from the response and tries it before the kind: a
// ConnectError that carries a 404 is ModelNotFoundError. With no status in the response the kind
// decides, and if neither is listed the result is a runtime error without an entry.
TEST(ProviderTables, ProvidersWithoutStrategiesUseTheCommonOne) {
  run({
      {"groq 429 with hint", ModelProvider::GROQ, Raw("httpx.HTTPStatusError", "x").response(429, retry7),
       "ProviderRateLimitError", "status_code", 429, 7},
      {"status before kind", ModelProvider::PERPLEXITY, Raw("httpx.ConnectError", "x").response(404), "ModelNotFoundError",
       "status_code", 404},
      {"connect timeout", ModelProvider::VLLM, Raw("httpx.ConnectTimeout", "x"), "APITimeoutError", "exception_name",
       "httpx.ConnectTimeout"},
      {"null response status", ModelProvider::ZAI, Raw("httpx.RemoteProtocolError", "x").response(std::nullopt),
       "APIConnectionError", "exception_name", "httpx.RemoteProtocolError"},
      {"unlisted status and kind", ModelProvider::GROQ, Raw("httpx.HTTPStatusError", "x").response(418),
       "InvokerRuntimeError", "", nullptr},
  });
}

// Stream data that cannot be read is the provider's failure for every provider, even with a text
// that a provider's own patterns would claim, and whether the road raised the core error or its own.
TEST(ProviderTables, UnreadableStreamDataIsAnInternalErrorForEveryProvider) {
  // Walking the members means that a provider added to the enum is tested here without a new row.
  for (const ModelProvider& provider : ModelProvider::members()) {
    SCOPED_TRACE(std::string(provider.str()));
    // The second text would fit the OpenAI rate-limit pattern, as it has both "rate limit" and
    // "reached", so the kind must be checked before the patterns of a provider. Both forms must
    // end in the same recorded kind.
    for (const std::exception_ptr& raw :
         {std::make_exception_ptr(qorv_core::net::StreamDataError("The event stream sent a frame whose data is not JSON.")),
          Raw(std::string(ex::STREAM_DATA_ERROR_KIND), "Rate limit reached: the chunk holds no JSON").ptr()}) {
      auto extractor = ex::get_error_extractor(provider)();
      const std::exception_ptr resolved = extractor->resolve(raw, "TestInvoker");
      const Outcome o = outcome_of(resolved);
      EXPECT_EQ(o.class_name, "ProviderInternalError");
      EXPECT_EQ(o.debug_key, "exception_name");
      EXPECT_EQ(o.debug_value, json::value(ex::STREAM_DATA_ERROR_KIND));
      EXPECT_EQ(o.invoker_class, "TestInvoker");
      // The cause is read from the exception itself, so it is thrown again and caught by its base
      // type. An error of another type would leave this block and fail the test.
      try {
        std::rethrow_exception(resolved);
      } catch (const ex::BaseInvokerError& e) {
        // Exception pointers are equal only when they refer to the same exception object, so this
        // shows that the original failure is kept and not a rebuilt one.
        EXPECT_EQ(e.cause(), raw);
      }
    }
  }
}

// A reply past a size limit would come again as large: for every provider it is a runtime error that
// is not retried and keeps the message naming the limit, even one a provider's own patterns would claim.
TEST(ProviderTables, AReplyTooLargeIsANonRetryableRuntimeErrorForEveryProvider) {
  // The opening words are bait for the rate-limit patterns; the rest stands for a real message
  // that must reach the caller whole.
  const std::string message = "Rate limit reached: the response body decodes to more than 10 bytes, the limit.";
  // Made once and shared by all the providers, so the identity check at the end compares each
  // result with the same object.
  const std::exception_ptr raw = std::make_exception_ptr(qorv_core::net::ResponseTooLargeError(10, message));
  for (const ModelProvider& provider : ModelProvider::members()) {
    SCOPED_TRACE(std::string(provider.str()));
    const std::exception_ptr resolved = ex::get_error_extractor(provider)()->resolve(raw, "TestInvoker");
    const Outcome o = outcome_of(resolved);
    EXPECT_EQ(o.class_name, "InvokerRuntimeError");
    // Other runtime errors in these tests have no entry. This one records its kind, which tells a
    // deliberate classification from a failure that nothing matched.
    EXPECT_EQ(o.debug_value, json::value(ex::RESPONSE_TOO_LARGE_KIND));
    EXPECT_EQ(o.invoker_class, "TestInvoker");
    try {
      std::rethrow_exception(resolved);
    } catch (const ex::BaseInvokerError& e) {
      EXPECT_FALSE(e.retryable());
      // Only the invoker's name in brackets is put in front; the text with the limit follows
      // unchanged.
      EXPECT_EQ(e.message(), "[TestInvoker] " + message);
      EXPECT_EQ(e.cause(), raw);
    }
  }
}

}  // namespace QORV_UNITY_ID
