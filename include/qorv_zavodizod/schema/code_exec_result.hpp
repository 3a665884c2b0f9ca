// One run of code by the provider's code-execution tool.
// The definitions are in records/code_exec_result.hpp, which includes no header that pulls in the async
// primitives; this header adds type_alias.hpp.
#pragma once

#include "qorv_zavodizod/schema/records/code_exec_result.hpp"

#include "qorv_zavodizod/schema/type_alias.hpp"
