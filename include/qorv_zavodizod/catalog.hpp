// Catalogs of prompt builders, LM invokers and LM request processors.
#pragma once

#include "qorv_zavodizod/catalog/catalog.hpp"
#include "qorv_zavodizod/catalog/env_access.hpp"
#include "qorv_zavodizod/catalog/lm_invoker_catalog.hpp"
#include "qorv_zavodizod/catalog/lm_request_processor_catalog.hpp"
#include "qorv_zavodizod/catalog/prompt_builder_catalog.hpp"
