// Error package entry: every error class, and the error-translation entry points when that
// package is part of the build. The error classes never depend on the translation code.
#pragma once

#include "qorv_zavodizod/exceptions/exceptions.hpp"

#if __has_include("qorv_zavodizod/exceptions/error_translator.hpp")
#include "qorv_zavodizod/exceptions/error_translator.hpp"
#endif
#if __has_include("qorv_zavodizod/exceptions/error_extractor.hpp")
#include "qorv_zavodizod/exceptions/error_extractor.hpp"
#endif
