// Realtime constants: InputAudioConfig, InputImageConfig, NoiseThreshold, OutputAudioConfig.
#pragma once

#include "qorv_zavodizod/realtime/constants/audio.hpp"
#include "qorv_zavodizod/realtime/constants/image.hpp"
