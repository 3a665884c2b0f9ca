// Component package entry: invoker-based component templates used across Gen AI applications.
// Offers DMComponent, EMComponent, GenericLMComponent, LMComponent and LMComponentSlot.
#pragma once

#include "qorv_zavodizod/component/dm_component.hpp"
#include "qorv_zavodizod/component/em_component.hpp"
#include "qorv_zavodizod/component/generic_lm_component.hpp"
#include "qorv_zavodizod/component/lm_component.hpp"
