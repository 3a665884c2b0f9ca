// Decision-model invoker package entry: the provider invokers and build_dm_invoker.
// BaseDMInvoker lives in qorv_zavodizod/dm_invoker/dm_invoker.hpp; the providers' key tables in
// qorv_zavodizod/dm_invoker/schema/.
#pragma once

#include "qorv_zavodizod/dm_invoker/build_dm_invoker.hpp"
#include "qorv_zavodizod/dm_invoker/dazirevu_dm_invoker.hpp"
#include "qorv_zavodizod/dm_invoker/dirido_dm_invoker.hpp"
#include "qorv_zavodizod/dm_invoker/openai_dm_invoker.hpp"
#include "qorv_zavodizod/dm_invoker/openrouter_dm_invoker.hpp"
#include "qorv_zavodizod/dm_invoker/perplexity_dm_invoker.hpp"
