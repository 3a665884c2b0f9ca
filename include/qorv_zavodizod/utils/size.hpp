// Serialised size of values.
#pragma once

#include <cstdint>
#include <vector>

#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::utils {

// Valid size units: a unit of value n is 1024 to the power n bytes.
enum class SizeUnit : std::int64_t { BYTES = 0, KB = 1, MB = 2, GB = 3 };

// Size of the value once serialised, in the unit; byte payloads count at full length. Throws
// the enumeration check's error for a unit that is not a SizeUnit, and ZavodizodValueError
// (the failure as its cause) when the value holds something without a serialised form.
double get_size(const Value& obj, SizeUnit unit = SizeUnit::BYTES);
// Size of a message list, attachment data included.
double get_size(const std::vector<schema::Message>& messages, SizeUnit unit = SizeUnit::BYTES);

}  // namespace qorv_zavodizod::utils
