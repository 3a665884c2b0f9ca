// Precompiled header of the library: the shared one, plus the library's own headers most sources include
// (values, records, schema, the invoker bases and the client management they use).
#pragma once
#include "../cmake/pch.hpp"

#include "qorv_core/concurrency.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/client_management/client_manager.hpp"
#include "qorv_zavodizod/client_management/persistent_client_mixin.hpp"
#include "qorv_zavodizod/dm_invoker/dm_invoker.hpp"
#include "qorv_zavodizod/em_invoker/em_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/utils/value.hpp"
