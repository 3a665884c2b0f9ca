// Realtime input streamers: the base and the keyboard streamer.
#pragma once

#include "qorv_zavodizod/realtime/input_streamer/input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/keyboard_input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/terminal_prompt.hpp"
