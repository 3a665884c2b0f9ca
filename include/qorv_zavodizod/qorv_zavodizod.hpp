// Library entry: handles interactions with language and embedding models. Offers
// GenericLMComponent and LMComponent; the other components are in qorv_zavodizod/component.hpp.
#pragma once

#include "qorv_zavodizod/component/generic_lm_component.hpp"
#include "qorv_zavodizod/component/lm_component.hpp"

namespace qorv_zavodizod {

using component::GenericLMComponent;
using component::LMComponent;

}  // namespace qorv_zavodizod
