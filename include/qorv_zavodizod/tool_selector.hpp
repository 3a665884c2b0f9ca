// Tool selector package entry: DMToolSelector. BaseToolSelector lives in
// qorv_zavodizod/tool_selector/tool_selector.hpp.
#pragma once

#include "qorv_zavodizod/tool_selector/dm_tool_selector.hpp"
