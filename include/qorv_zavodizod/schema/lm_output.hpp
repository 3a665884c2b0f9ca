// The result of one language-model invocation: ordered typed items plus usage and details.
// The definitions are in records/lm_output.hpp, which includes no header that pulls in the async
// primitives; this header adds code_exec_result.hpp and type_alias.hpp.
#pragma once

#include "qorv_zavodizod/schema/records/lm_output.hpp"

#include "qorv_zavodizod/schema/code_exec_result.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
