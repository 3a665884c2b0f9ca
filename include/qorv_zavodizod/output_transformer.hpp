// Output transformer package entry. BaseOutputTransformer lives in output_transformer/output_transformer.hpp.
#pragma once

#include "qorv_zavodizod/output_transformer/build_output_transformer.hpp"
#include "qorv_zavodizod/output_transformer/event_filter_output_transformer.hpp"
#include "qorv_zavodizod/output_transformer/json_output_transformer.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_chain.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_config.hpp"
#include "qorv_zavodizod/output_transformer/think_tag_output_transformer.hpp"
#include "qorv_zavodizod/output_transformer/validation_output_transformer.hpp"
