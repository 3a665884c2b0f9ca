// What the speaker streamers do when playing a chunk fails.
#pragma once

#include <exception>

#include "qorv_core/logging.hpp"

namespace qorv_zavodizod::realtime_session::detail {

// Rethrows `error`. A failure other than a cancellation is logged at error level first: it ends
// the conversation, which should not look like silence.
[[noreturn]] void raise_playback_failure(const qorv_core::Logger& logger, std::exception_ptr error);

}  // namespace qorv_zavodizod::realtime_session::detail
