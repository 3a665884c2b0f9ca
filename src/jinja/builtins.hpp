// Built-in methods of strings, lists and dicts, and helpers shared with the interpreter.
#pragma once

#include <string>

#include "jinja/runtime.hpp"

namespace qorv_zavodizod::jinja {

// The bound method `name` of `obj`, an undefined value when there is none, or a refused
// (unsafe) undefined for methods that would change the object.
Value builtin_method(Runtime& rt, const Value& obj, const std::string& name);

// printf-style formatting: text % args.
Value percent_format(Runtime& rt, const std::string& text, const Value& args);

// HTML escaping of a value's text.
Value html_escape_value(CallArgs& args);

}  // namespace qorv_zavodizod::jinja
