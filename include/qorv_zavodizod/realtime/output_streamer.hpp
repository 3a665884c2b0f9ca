// Realtime output streamers: the base, the event output streamer and the console streamer.
#pragma once

#include "qorv_zavodizod/realtime/output_streamer/console_output_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/event_output_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/output_streamer.hpp"
