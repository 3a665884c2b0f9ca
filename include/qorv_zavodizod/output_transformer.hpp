// Output transformer package entry.
#pragma once

#include "qorv_zavodizod/output_transformer/event_filter_output_transformer.hpp"
#include "qorv_zavodizod/output_transformer/json_output_transformer.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer.hpp"
#include "qorv_zavodizod/output_transformer/think_tag_output_transformer.hpp"
