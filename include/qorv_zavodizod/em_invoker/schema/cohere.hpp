// Defines valid keys and embedding input types in Cohere.
#pragma once

#include "qorv_core/str_enum.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"

namespace qorv_zavodizod::em_invoker::schema {
// Code in em_invoker names the library's records as schema::X; this namespace hides that one, so
// it lets lookups through.
using namespace ::qorv_zavodizod::schema;
}  // namespace qorv_zavodizod::em_invoker::schema

namespace qorv_zavodizod::em_invoker::schema::cohere {

QORV_STR_ENUM(Key, (BASE_URL, "base_url"), (IMAGE_URL, "image_url"), (INPUT_TYPE, "input_type"),
              (MAX_RETRIES, "max_retries"), (MODEL, "model"), (TIMEOUT, "timeout"), (TRUNCATE, "truncate"),
              (TYPE, "type"), (URL, "url"));

// Valid embedding input types of the Cohere embedding API.
QORV_STR_ENUM(CohereInputType, (CLASSIFICATION, "classification"), (CLUSTERING, "clustering"), (IMAGE, "image"),
              (SEARCH_DOCUMENT, "search_document"), (SEARCH_QUERY, "search_query"));

}  // namespace qorv_zavodizod::em_invoker::schema::cohere
