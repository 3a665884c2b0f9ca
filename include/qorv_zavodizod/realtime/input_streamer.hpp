// Realtime input streamers: the base, the pushed-event, file, keyboard, Linux camera, Linux
// microphone and Windows microphone streamers.
#pragma once

#include "qorv_zavodizod/realtime/input_streamer/event_input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/file_input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/keyboard_input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/linux_camera_input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/linux_mic_input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/terminal_prompt.hpp"
#include "qorv_zavodizod/realtime/input_streamer/windows_mic_input_streamer.hpp"
