// Format strategy package entry: the brace and the Jinja strategies (the base sits in
// format_strategy/format_strategy.hpp).
#pragma once

#include "qorv_zavodizod/prompt_builder/format_strategy/jinja_format_strategy.hpp"
#include "qorv_zavodizod/prompt_builder/format_strategy/string_format_strategy.hpp"
