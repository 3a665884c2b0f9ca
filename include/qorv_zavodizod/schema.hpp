// Schema package entry: the shared records, enumerations and type aliases. Headers of the
// members that belong to later subsystems are included once they are part of the build.
#pragma once

#include "qorv_zavodizod/schema/activity.hpp"
#include "qorv_zavodizod/schema/attachment.hpp"
#include "qorv_zavodizod/schema/attachment_store.hpp"
#include "qorv_zavodizod/schema/code_exec_result.hpp"
#include "qorv_zavodizod/schema/config.hpp"
#if __has_include("qorv_zavodizod/schema/content_policy.hpp")
#include "qorv_zavodizod/schema/content_policy.hpp"
#endif
#include "qorv_zavodizod/schema/context_window.hpp"
#include "qorv_zavodizod/schema/credentials.hpp"
#include "qorv_zavodizod/schema/dm_input.hpp"
#include "qorv_zavodizod/schema/dm_output.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/events.hpp"
#include "qorv_zavodizod/schema/formatter.hpp"
#include "qorv_zavodizod/schema/lm_input.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"
#include "qorv_zavodizod/schema/mcp.hpp"
#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"
#include "qorv_zavodizod/schema/native_tool.hpp"
#include "qorv_zavodizod/schema/otel.hpp"
#include "qorv_zavodizod/schema/skill.hpp"
#include "qorv_zavodizod/schema/stream_buffer.hpp"
#include "qorv_zavodizod/schema/thinking.hpp"
#include "qorv_zavodizod/schema/token_usage.hpp"
#include "qorv_zavodizod/schema/tool_call.hpp"
#include "qorv_zavodizod/schema/tool_result.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
