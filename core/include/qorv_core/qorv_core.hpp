// Entry header of the core library.
#pragma once

#include "qorv_core/call_context.hpp"
#include "qorv_core/capture.hpp"
#include "qorv_core/component.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_core/context_config.hpp"
#include "qorv_core/deprecation.hpp"
#include "qorv_core/event.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_dumps.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/str_enum.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_core/utils.hpp"
