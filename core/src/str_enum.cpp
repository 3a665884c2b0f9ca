/*
 * Gives string enum members their repr and stream output, and builds the error for text that
 * matches no member.
 */
#include "qorv_core/str_enum.hpp"

#include <ostream>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"

namespace qorv_core {

std::string StrEnumBase::repr() const { return pyrepr::enum_repr(enum_name_, name_, value_); }

std::ostream& operator<<(std::ostream& os, const StrEnumBase& member) { return os << member.value(); }

namespace detail {

// Always throws. The message quotes the text and each allowed value, as in: 'x' is not a valid
// Color; allowed values: 'red', 'blue'.
void throw_invalid_str_enum(std::string_view enum_name, std::string_view text,
                            const std::vector<std::string_view>& allowed) {
  std::string list;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) list += ", ";
    list += pyrepr::quote(allowed[i]);
  }
  DebugInfo info;
  info.set("enum", boost::json::string_view(enum_name));
  // The debug information keeps the text as given, without quotes or escapes.
  info.set("value", boost::json::string_view(text));
  throw ValueError(fmt::format("{} is not a valid {}; allowed values: {}", pyrepr::quote(text), enum_name, list),
                   std::move(info));
}

}  // namespace detail
}  // namespace qorv_core
