// Precompiled header of the tests: the library's, plus GoogleTest and the invoker core most suites include.
#pragma once
#include "../cmake/pch.hpp"

#include <gtest/gtest.h>

#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
