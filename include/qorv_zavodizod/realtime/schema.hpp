// Realtime session schema: the event record, its enumerations and the session state.
#pragma once

#include "qorv_zavodizod/realtime/schema/realtime_event.hpp"
#include "qorv_zavodizod/realtime/schema/realtime_state.hpp"
