/*
 * Measures a value or a list of messages by adding up what a tagged encoding would take, without
 * building that encoding. Both get_size overloads refuse a bad unit first, then let a fresh
 * SizeCounter walk the input recursively and scale its total with in_unit. A std::exception during
 * the walk is turned into one ZavodizodValueError by size_failure.
 */
#include "qorv_zavodizod/utils/size.hpp"

#include <cmath>

#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "schema/record_text.hpp"

namespace qorv_zavodizod::utils {
namespace {

// Byte count of a compact tagged serialisation: one tag byte per value, 8-byte lengths and
// numbers, texts and byte payloads at full length.
struct SizeCounter {
  std::uint64_t bytes = 0;

  void text(std::string_view s) { bytes += 1 + 8 + s.size(); }

  void value(const Value& v) {
    if (v.is_null() || v.is_bool()) {
      bytes += 1;
    } else if (v.is_number()) {
      bytes += 1 + 8;
    } else if (v.is_string()) {
      text(v.as_string());
    } else if (v.is_list()) {
      bytes += 1 + 8;
      for (const auto& item : v.as_list()) value(item);
    } else if (v.is_map()) {
      map(v.as_map());
    } else if (auto attachment = schema::attachment_from_value(v)) {
      // An attachment is counted as the map of its fields, so the field names add to the size too.
      value(schema::detail::attachment_field_map(attachment));
    } else if (auto call = v.get_object<schema::ToolCall>()) {
      content(*call);
    } else {
      // Reached for the remaining object leaves. Both get_size overloads turn this into the
      // ZavodizodValueError and keep it as the cause.
      throw qorv_core::TypeError("cannot serialise " + v.repr());
    }
  }

  // For example {"a": 1} takes 9 for the map, 10 for the key and 9 for the number: 28 bytes.
  void map(const AnyMap& m) {
    bytes += 1 + 8;
    for (const auto& [key, item] : m) {
      text(key);
      value(item);
    }
  }

  void content(const schema::MessageContent& c) {
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            text(x);
          } else if constexpr (std::is_same_v<T, schema::AttachmentPtr>) {
            value(schema::detail::attachment_field_map(x));
          } else if constexpr (std::is_same_v<T, schema::ToolCall>) {
            // Absent data costs one byte, like a null; the void cast gives both arms of the
            // conditional the same type.
            text(x.id), text(x.name), map(x.args), x.data ? text(*x.data) : void(bytes += 1);
          } else if constexpr (std::is_same_v<T, schema::ToolResult>) {
            text(x.id), text(x.output);
          } else {
            text(x.id), text(x.thinking), text(x.type), text(x.data);
          }
        },
        c);
  }
};

// The enumerator's number is the power of 1024, so renumbering SizeUnit changes results: 1536
// bytes at exponent 1 give 1.5.
double in_unit(std::uint64_t bytes, SizeUnit unit) {
  const auto n = qorv_core::validate_enum<SizeUnit>(static_cast<std::int64_t>(unit),
                                                    {SizeUnit::BYTES, SizeUnit::KB, SizeUnit::MB, SizeUnit::GB},
                                                    "SizeUnit");
  return static_cast<double>(bytes) / std::pow(1024.0, static_cast<double>(n));
}

// Call it inside a catch block only: elsewhere std::current_exception() is null and the cause is
// lost.
[[noreturn]] void size_failure() {
  throw exceptions::ZavodizodValueError(
      "Failed to measure the size of the object. Make sure the object can be pickled, then retry.",
      exceptions::ErrorArgs{{}, std::current_exception()});
}

}  // namespace

double get_size(const Value& obj, SizeUnit unit) {
  // Called for its check alone. It stands outside the try, so a refused unit keeps its own error.
  in_unit(0, unit);
  SizeCounter counter;
  try {
    counter.value(obj);
  } catch (const std::exception&) {
    size_failure();
  }
  return in_unit(counter.bytes, unit);
}

double get_size(const std::vector<schema::Message>& messages, SizeUnit unit) {
  in_unit(0, unit);
  SizeCounter counter;
  try {
    // Tag and length of the outer list; each message's contents get the same 9 bytes below. An
    // empty list therefore measures 9 bytes.
    counter.bytes += 1 + 8;
    for (const auto& m : messages) {
      counter.text(m.role.value());
      counter.bytes += 1 + 8;
      for (const auto& c : m.contents) counter.content(c);
      counter.map(m.metadata);
    }
  } catch (const std::exception&) {
    size_failure();
  }
  return in_unit(counter.bytes, unit);
}

}  // namespace qorv_zavodizod::utils
