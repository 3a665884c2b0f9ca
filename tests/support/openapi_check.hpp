// Checks request bodies against the OpenAI API's published OpenAPI document
// (openai-openapi/openapi.json of the test data) with the library's JSON Schema validator.
//
//   EXPECT_TRUE(qorv_test::matches_openai_schema("POST /responses", body));
//   EXPECT_TRUE(qorv_test::matches_openai_schema("CreateEmbeddingRequest", body));
//
// A body passes when it validates against the schema (references followed inside the document)
// and carries no member that no schema of its place declares. The document is read and parsed
// once per process; each schema is compiled once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/fake_server.hpp"

namespace qorv_test {

// One change made to the published document before it is used, with its reason: a correction
// where the document refuses what the API takes, or a rule that the document states only in a
// description.
struct OpenApiAdjustment {
  std::string name;
  std::string reason;
};
const std::vector<OpenApiAdjustment>& openai_schema_adjustments();

// Every fault of `body` against `name`: a component schema ("CreateResponse") or an operation
// ("POST /chat/completions", whose request-body schema is used). One line per fault, each naming
// the place in the body. Throws std::invalid_argument for an unknown name.
std::vector<std::string> openai_schema_faults(std::string_view name, const boost::json::value& body);

// A multipart/form-data request as the object its schema describes: each part by name, its bytes
// as text (a file part too, the document types files as binary strings).
boost::json::object multipart_fields(const RecordedRequest& request);

// The faults as a test assertion; the failure message lists them with the body.
::testing::AssertionResult matches_openai_schema(std::string_view name, const boost::json::value& body);

}  // namespace qorv_test
