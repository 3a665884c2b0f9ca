// Native tools: tools that the model provider runs on its own side.
// The definitions are in records/native_tool.hpp, which includes no header that pulls in the async
// primitives; this header adds credentials.hpp.
#pragma once

#include "qorv_zavodizod/schema/records/native_tool.hpp"

#include "qorv_zavodizod/schema/credentials.hpp"
