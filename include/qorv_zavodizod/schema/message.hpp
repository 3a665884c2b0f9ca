// One turn of a conversation with a language model.
// The definitions are in records/message.hpp, which includes no header that pulls in the async
// primitives; this header adds type_alias.hpp.
#pragma once

#include "qorv_zavodizod/schema/records/message.hpp"

#include "qorv_zavodizod/schema/type_alias.hpp"
