// Prompt builder package entry.
#pragma once

#include "qorv_zavodizod/prompt_builder/prompt_builder.hpp"
