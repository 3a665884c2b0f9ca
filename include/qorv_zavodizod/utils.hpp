// Utils package entry: the shared invoker utilities.
#pragma once

#include "qorv_zavodizod/utils/google.hpp"
#include "qorv_zavodizod/utils/gsheets.hpp"
#include "qorv_zavodizod/utils/io_utils.hpp"
#include "qorv_zavodizod/utils/langchain.hpp"
#include "qorv_zavodizod/utils/langchain_chat_model.hpp"
#include "qorv_zavodizod/utils/openai.hpp"
#include "qorv_zavodizod/utils/openrouter.hpp"
#include "qorv_zavodizod/utils/retry_after.hpp"
#include "qorv_zavodizod/utils/size.hpp"
#include "qorv_zavodizod/utils/validation.hpp"
