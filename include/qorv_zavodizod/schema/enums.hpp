// Shared string enumerations.
#pragma once

#include "qorv_core/str_enum.hpp"

namespace qorv_zavodizod::schema {

// Defines valid attachment types.
QORV_STR_ENUM(AttachmentType, (AUDIO, "audio"), (DOCUMENT, "document"), (IMAGE, "image"), (VIDEO, "video"));

// Defines the status of a batch job.
QORV_STR_ENUM(BatchStatus, (IN_PROGRESS, "in_progress"), (FINISHED, "finished"), (FAILED, "failed"),
              (CANCELING, "canceling"), (EXPIRED, "expired"), (UNKNOWN, "unknown"));

// Defines valid types for native tools.
QORV_STR_ENUM(NativeToolType, (CODE_INTERPRETER, "code_interpreter"), (DATA_STORE, "data_store"),
              (IMAGE_GENERATION, "image_generation"), (MCP_CONNECTOR, "mcp_connector"), (MCP_SERVER, "mcp_server"),
              (SKILL, "skill"), (WEB_SEARCH, "web_search"));

// Defines valid types for language model outputs.
QORV_STR_ENUM(LMOutputType, (TEXT, "text"), (STRUCTURED, "structured"), (ATTACHMENT, "attachment"),
              (TOOL_CALL, "tool_call"), (THINKING, "thinking"), (CITATION, "citation"),
              (CODE_EXEC_RESULT, "code_exec_result"), (MCP_CALL, "mcp_call"));

// Defines valid decision model question and answer types.
QORV_STR_ENUM(DMQuestionType, (NOUL, "noul"), (CHOICE, "choice"), (SCORE, "score"));

// Defines valid types for input transformers.
QORV_STR_ENUM(InputTransformerType, (FILTER_EMPTY, "filter_empty"), (IDENTITY, "identity"));

// Defines valid types for output transformers.
QORV_STR_ENUM(OutputTransformerType, (EVENT_FILTER, "event_filter"), (IDENTITY, "identity"), (JSON, "json"),
              (THINK_TAG, "think_tag"), (VALIDATION, "validation"));

// Defines valid modes for validation output transformers.
QORV_STR_ENUM(ValidationOutputMode, (ALL, "all"), (ANY, "any"));

// Defines valid operation types.
QORV_STR_ENUM(OperationType, (BATCH, "batch"), (DATA_STORE, "data_store"), (FILE, "file"), (SKILL, "skill"));

// Defines valid activity types.
QORV_STR_ENUM(ActivityType, (FIND_IN_PAGE, "find_in_page"), (MCP_CALL, "mcp_call"), (MCP_LIST_TOOLS, "mcp_list_tools"),
              (OPEN_PAGE, "open_page"), (SEARCH, "search"), (WEB_SEARCH, "web_search"));

// Defines valid message roles.
QORV_STR_ENUM(MessageRole, (SYSTEM, "system"), (USER, "user"), (ASSISTANT, "assistant"));

// Defines valid types for vector fusers.
QORV_STR_ENUM(VectorFuserType, (AVERAGE, "average"), (SUM, "sum"));

// Enumeration for truncation sides.
QORV_STR_ENUM(TruncateSide, (RIGHT, "RIGHT"), (LEFT, "LEFT"));

// Enumeration for Jinja environment types.
QORV_STR_ENUM(JinjaEnvType, (JINJA_DEFAULT, "jinja_default"), (RESTRICTED, "restricted"));

// Defines valid web search keys.
QORV_STR_ENUM(WebSearchKey, (PATTERN, "pattern"), (QUERY, "query"), (SOURCES, "sources"), (TYPE, "type"),
              (URL, "url"));

// Defines the lifecycle of an invoker's underlying provider client.
QORV_STR_ENUM(ClientLifecycle, (EPHEMERAL, "ephemeral"), (PERSISTENT, "persistent"));

}  // namespace qorv_zavodizod::schema
