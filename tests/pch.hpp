// Precompiled header of the tests: the library's, plus GoogleTest, the invoker core and the test support most
// suites include.
#pragma once
#include "../cmake/pch.hpp"

#include <filesystem>
#include <future>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/client_management/client_manager.hpp"
#include "qorv_zavodizod/client_management/persistent_client_mixin.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/utils/build_invoker.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"
