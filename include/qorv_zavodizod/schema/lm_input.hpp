// The three forms of language-model input and their reading as a conversation.
// The definitions are in records/lm_input.hpp, which includes no header that pulls in the async
// primitives; this header adds message.hpp.
#pragma once

#include "qorv_zavodizod/schema/records/lm_input.hpp"

#include "qorv_zavodizod/schema/message.hpp"
