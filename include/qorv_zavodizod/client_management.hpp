// Client management helpers for persistent HTTP clients.
#pragma once

#include "qorv_zavodizod/client_management/client_manager.hpp"
#include "qorv_zavodizod/client_management/hooked_client.hpp"
#include "qorv_zavodizod/client_management/persistent_client_mixin.hpp"
