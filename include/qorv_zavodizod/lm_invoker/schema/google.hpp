// Defines the schemas for the GoogleLMInvoker.
#pragma once

#include "qorv_core/str_enum.hpp"

namespace qorv_zavodizod::lm_invoker::schema::google {

// Defines valid keys in Google.
QORV_STR_ENUM(Key,
              (ADDITIONAL_PROPERTIES, "additionalProperties"),
              (AUTOMATIC_FUNCTION_CALLING, "automatic_function_calling"),
              (CODE_EXECUTION, "code_execution"),
              (CONTENT, "content"),
              (DATA_STORES, "data_stores"),
              (DEFS, "$defs"),
              (DISABLE, "disable"),
              (EXTRA_PARAMS, "extra_params"),
              (FILE_SEARCH, "file_search"),
              (FINISH_MESSAGE, "finish_message"),
              (FINISH_REASON, "finish_reason"),
              (FUNCTION, "function"),
              (FUNCTION_DECLARATIONS, "function_declarations"),
              (HTTP_OPTIONS, "http_options"),
              (GOOGLE_SEARCH, "google_search"),
              (ID, "id"),
              (NAME, "name"),
              (STATUS, "status"),
              (SYSTEM_INSTRUCTION, "system_instruction"),
              (TEXT, "text"),
              (THINKING_CONFIG, "thinking_config"),
              (THINKING_LEVEL, "thinking_level"),
              (INCLUDE_THOUGHTS, "include_thoughts"),
              (TIMEOUT, "timeout"),
              (TOOLS, "tools"),
              (RESPONSE_SCHEMA, "response_schema"),
              (RESPONSE_MIME_TYPE, "response_mime_type"),
              (URI, "uri"),
              (VERTEXAI, "vertexai"),
              (CUSTOM_REQUEST_IDS, "custom_request_ids"));

// Defines valid input types in Google.
QORV_STR_ENUM(InputType,
              (APPLICATION_JSON, "application/json"),
              (MODEL, "model"),
              (USER, "user"));

// States of a provider batch job.
QORV_STR_ENUM(JobState,
              (CANCELLED, "CANCELLED"),
              (EXPIRED, "EXPIRED"),
              (FAILED, "FAILED"),
              (PENDING, "PENDING"),
              (RUNNING, "RUNNING"),
              (SUCCEEDED, "SUCCEEDED"));

}  // namespace qorv_zavodizod::lm_invoker::schema::google
