// Input transformer package entry. BaseInputTransformer lives in input_transformer/input_transformer.hpp.
#pragma once

#include "qorv_zavodizod/input_transformer/build_input_transformer.hpp"
#include "qorv_zavodizod/input_transformer/filter_empty_input_transformer.hpp"
#include "qorv_zavodizod/input_transformer/identity_input_transformer.hpp"
#include "qorv_zavodizod/input_transformer/input_transformer.hpp"
#include "qorv_zavodizod/input_transformer/input_transformer_chain.hpp"
#include "qorv_zavodizod/input_transformer/input_transformer_config.hpp"
