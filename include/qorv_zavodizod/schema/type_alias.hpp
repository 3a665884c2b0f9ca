// Named forms shared by several packages: message contents, tools, response schemas,
// embedding contents, vectors and decision values.
// The definitions are in records/type_alias.hpp, which includes no header that pulls in the async
// primitives; this header adds native_tool.hpp.
#pragma once

#include "qorv_zavodizod/schema/records/type_alias.hpp"

#include "qorv_zavodizod/schema/native_tool.hpp"
