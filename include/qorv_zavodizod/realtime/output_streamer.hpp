// Realtime output streamers: the base, the console, event, file, Linux speaker and Windows
// speaker streamers.
#pragma once

#include "qorv_zavodizod/realtime/output_streamer/console_output_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/event_output_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/file_output_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/linux_speaker_output_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/output_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/windows_speaker_output_streamer.hpp"
