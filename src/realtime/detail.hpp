// Helpers shared by the realtime sources.
#pragma once

#include <string>
#include <typeinfo>

#include "qorv_core/task.hpp"

namespace qorv_zavodizod::realtime_session::detail {

// Gives the event loop one turn.
qorv_core::Task<void> yield_once();

// The unqualified name of a type ("KeyboardInputStreamer").
std::string short_type_name(const std::type_info& type);

inline constexpr const char* NOT_INITIALIZED_MESSAGE =
    "The streamer is not initialized. Initialize the streamer before use and retry.";

}  // namespace qorv_zavodizod::realtime_session::detail
