// Defines schemas for the OpenRouterLMInvoker.
#pragma once

#include "qorv_core/str_enum.hpp"

namespace qorv_zavodizod::lm_invoker::schema::openrouter {

// Defines valid keys in OpenRouter requests and client configuration.
QORV_STR_ENUM(Key,
              (API_KEY, "api_key"),
              (ANNOTATIONS, "annotations"),
              (PARAMETERS, "parameters"),
              (BASE_URL, "base_url"),
              (DELTA, "delta"),
              (EXTRA_BODY, "extra_body"),
              (MAX_RETRIES, "max_retries"),
              (MESSAGE, "message"),
              (ORDER, "order"),
              (PROVIDER, "provider"),
              (TOOLS, "tools"),
              (TIMEOUT, "timeout"),
              (TYPE, "type"),
              (BODY, "body"),
              (COMPLETION_WINDOW, "completion_window"),
              (CUSTOM_ID, "custom_id"),
              (DATA, "data"),
              (ENDPOINT, "endpoint"),
              (ERROR, "error"),
              (HAS_MORE, "has_more"),
              (HTTP_ERROR, "http_error"),
              (ID, "id"),
              (LAST_ID, "last_id"),
              (MESSAGES, "messages"),
              (MODEL, "model"),
              (REQUESTS, "requests"),
              (RESPONSE, "response"),
              (RESPONSE_BODY_MISSING, "response_body_missing"),
              (RESPONSE_PARSE_ERROR, "response_parse_error"),
              (RESULTS, "results"),
              (STATUS, "status"),
              (STATUS_CODE, "status_code"));

// Defines valid batch statuses in OpenRouter.
QORV_STR_ENUM(OpenRouterBatchStatus,
              (CANCELLED, "cancelled"),
              (CANCELLING, "cancelling"),
              (COMPLETED, "completed"),
              (EXPIRED, "expired"),
              (FAILED, "failed"),
              (FINALIZING, "finalizing"),
              (IN_PROGRESS, "in_progress"),
              (VALIDATING, "validating"));

// Defines valid input types in OpenRouter requests.
QORV_STR_ENUM(InputType,
              (WEB_SEARCH, "openrouter:web_search"));

}  // namespace qorv_zavodizod::lm_invoker::schema::openrouter
