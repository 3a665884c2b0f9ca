// Checks request bodies against the JSON Schemas generated from the providers' own published
// definitions (provider-schemas/ of the test data) with the library's JSON Schema validator.
//
//   EXPECT_TRUE(qorv_test::matches_provider_schema(qorv_test::ProviderSchema::anthropic, "MessageCreateParams", body));
//
// The schemas close every object (additionalProperties false), so a member the definition does not
// declare is a fault too. Each document is read and parsed once per process; each entry point is
// compiled once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace qorv_test {

enum class ProviderSchema {
  anthropic,  // anthropic/messages.schema.json: MessageCreateParams, MessageCountTokensParams
  bedrock,    // bedrock/converse.schema.json: ConverseRequest, ConverseStreamRequest
  gemini,     // gemini/generative-language.schema.json: GenerateContentRequest, CountTokensRequest
  vertex,     // gemini/vertex.schema.json: GenerateContentRequest, CountTokensRequest
  live,       // gemini/live.schema.json: BidiGenerateContentClientMessage
};

// One change made to a generated schema before it is used, with its reason: a rule the provider
// states only in its documentation, or a place where the definition is stricter than the service,
// with the recorded real request (fixtures/recorded/) that shows the service accepting it.
struct ProviderSchemaAdjustment {
  ProviderSchema schema;
  std::string name;
  std::string reason;
};
const std::vector<ProviderSchemaAdjustment>& provider_schema_adjustments();

// Every fault of `body` against the entry point `definition` ("MessageCreateParams") of `schema`,
// one line each naming the place in the body. Throws std::invalid_argument for an unknown entry.
std::vector<std::string> provider_schema_faults(ProviderSchema schema, std::string_view definition,
                                                const boost::json::value& body);

// The faults as a test assertion; the failure message lists them with the body.
::testing::AssertionResult matches_provider_schema(ProviderSchema schema, std::string_view definition,
                                                   const boost::json::value& body);

}  // namespace qorv_test
