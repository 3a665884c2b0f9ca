/*
 * Copies a parsed JSON object into a protobuf message through reflection, refusing whatever it
 * does not handle. fill resolves each key to a field descriptor and passes the value, or each
 * element of an array, to set_value, which checks kind and range before storing it and calls fill
 * again for a nested message. The first refusal travels up through every level as false. Fields
 * stored before it stay set, so the message must be cleared or discarded before another attempt.
 */
#include "provider_clients/xai/proto_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace qorv_zavodizod::provider_clients::xai {

namespace proto_json {

namespace json = boost::json;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Decodes each sequence to its code point and then judges the number, because the lead-byte
// pattern alone lets bad forms through. E2 82 AC builds up 2, 0x82, then 0x20AC and is accepted;
// C0 AF gives 0x2F, below the two-byte minimum of 0x80, and is refused. Empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is refused; the test also keeps text[i + k] in
      // range.
      if (i + k >= text.size()) return false;
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the number of continuation bytes, 1 to 3 here because ASCII has already
    // been skipped. The three tests refuse overlong forms, values past the Unicode limit and
    // UTF-16 surrogates.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// An integral JSON number within [lo, hi].
bool integer_in(const json::value& v, std::int64_t lo, std::uint64_t hi, std::int64_t& out) {
  if (v.is_int64()) {
    const std::int64_t x = v.get_int64();
    // hi is unsigned, so x is cast only when positive: a negative x would turn into a huge number
    // and be refused wrongly.
    if (x < lo || (x > 0 && static_cast<std::uint64_t>(x) > hi)) return false;
    out = x;
    return true;
  }
  if (v.is_uint64()) {
    const std::uint64_t x = v.get_uint64();
    // The result is signed, so a value above the int64 maximum is refused whatever hi allows. lo
    // needs no test here, since the callers pass zero or a negative bound.
    if (x > hi || x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(x);
    return true;
  }
  return false;
}

// Declared ahead because set_value and fill call each other for nested messages.
bool fill(const json::object& object, Message& message);

// One value of `field` (an element when repeated).
bool set_value(Message& message, const Reflection& r, const FieldDescriptor* field, const json::value& v) {
  const bool repeated = field->is_repeated();
  std::int64_t i = 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: {
      // This C++ type covers bytes fields as well, so the declared type is checked too: protocol
      // JSON carries bytes as base64, which is not decoded here.
      if (field->type() != FieldDescriptor::TYPE_STRING || !v.is_string()) return false;
      const json::string& s = v.get_string();
      if (!valid_utf8(s)) return false;
      if (repeated) r.AddString(&message, field, std::string(s));
      else r.SetString(&message, field, std::string(s));
      return true;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!v.is_bool()) return false;
      if (repeated) r.AddBool(&message, field, v.get_bool());
      else r.SetBool(&message, field, v.get_bool());
      return true;
    case FieldDescriptor::CPPTYPE_INT32:
      if (!integer_in(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), i))
        return false;
      if (repeated) r.AddInt32(&message, field, static_cast<std::int32_t>(i));
      else r.SetInt32(&message, field, static_cast<std::int32_t>(i));
      return true;
    case FieldDescriptor::CPPTYPE_INT64:
      if (!integer_in(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), i))
        return false;
      if (repeated) r.AddInt64(&message, field, i);
      else r.SetInt64(&message, field, i);
      return true;
    case FieldDescriptor::CPPTYPE_UINT32:
      if (!integer_in(v, 0, std::numeric_limits<std::uint32_t>::max(), i)) return false;
      if (repeated) r.AddUInt32(&message, field, static_cast<std::uint32_t>(i));
      else r.SetUInt32(&message, field, static_cast<std::uint32_t>(i));
      return true;
    case FieldDescriptor::CPPTYPE_UINT64:
      if (!integer_in(v, 0, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), i)) return false;
      if (repeated) r.AddUInt64(&message, field, static_cast<std::uint64_t>(i));
      else r.SetUInt64(&message, field, static_cast<std::uint64_t>(i));
      return true;
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double d = 0;
      // Integers beyond 2^53 are rounded differently by text: left to the parser.
      if (v.is_double()) d = v.get_double();
      else if (integer_in(v, -(std::int64_t{1} << 53), std::uint64_t{1} << 53, i)) d = static_cast<double>(i);
      else return false;
      if (!std::isfinite(d)) return false;
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
        // Tested as a double, before narrowing: 1e39 is finite as a double but beyond the range of
        // a float.
        if (std::fabs(d) > std::numeric_limits<float>::max()) return false;
        if (repeated) r.AddFloat(&message, field, static_cast<float>(d));
        else r.SetFloat(&message, field, static_cast<float>(d));
      } else {
        if (repeated) r.AddDouble(&message, field, d);
        else r.SetDouble(&message, field, d);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* type = field->enum_type();
      const google::protobuf::EnumValueDescriptor* value = nullptr;
      if (v.is_string()) value = type->FindValueByName(std::string(v.get_string()));
      else if (integer_in(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), i))
        value = type->FindValueByNumber(static_cast<int>(i));
      // Unknown names, unknown numbers and values that are neither a string nor an integer all
      // leave the pointer null and are refused here.
      if (value == nullptr) return false;
      if (repeated) r.AddEnum(&message, field, value);
      else r.SetEnum(&message, field, value);
      return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!v.is_object()) return false;
      // Types of this package can have a JSON form of their own (a Timestamp is a string), so
      // filling them field by field could misread an object.
      if (field->message_type()->file()->package() == "google.protobuf") return false;
      Message* sub = repeated ? r.AddMessage(&message, field) : r.MutableMessage(&message, field);
      return fill(v.get_object(), *sub);
    }
  }
  return false;
}

bool fill(const json::object& object, Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const Reflection& r = *message.GetReflection();
  for (const auto& entry : object) {
    const std::string name(entry.key());
    const FieldDescriptor* field = descriptor->FindFieldByName(name);
    if (field == nullptr) {
      field = descriptor->FindFieldByCamelcaseName(name);
      // The camel-case lookup does not take a custom json_name into account, so a hit counts only
      // when the key equals the field's actual JSON name.
      if (field != nullptr && field->json_name() != name) field = nullptr;
    }
    if (field == nullptr || field->is_map()) return false;
    const json::value& v = entry.value();
    if (field->is_repeated()) {
      // A field named twice (proto and JSON name) is the parser's to judge.
      if (!v.is_array() || r.FieldSize(message, field) != 0) return false;
      for (const json::value& item : v.get_array())
        if (!set_value(message, r, field, item)) return false;
      continue;
    }
    if (r.HasField(message, field)) return false;
    // real_containing_oneof skips the synthetic oneof behind a proto3 optional field, so only
    // oneofs declared in the schema can conflict.
    if (const auto* oneof = field->real_containing_oneof(); oneof != nullptr && r.HasOneof(message, oneof))
      return false;
    if (!set_value(message, r, field, v)) return false;
  }
  return true;
}

}  // namespace proto_json

bool fill_from_json(const boost::json::object& object, google::protobuf::Message& message) {
  return proto_json::fill(object, message);
}

}  // namespace qorv_zavodizod::provider_clients::xai
