// Activity.
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/schema/activity.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "schema/record_text.hpp"

namespace qorv_zavodizod::schema {
namespace {

namespace py = qorv_core::pyrepr;
namespace conv = utils::conv;
using utils::AnyMap;
using utils::RecordReader;
using utils::Value;

// Puts the type first and the extra entries after it in their stored order; repr and str both
// build on this list.
detail::FieldReprs activity_fields(const Activity& a) {
  detail::FieldReprs fields{{"type", py::quote(a.type())}};
  for (const auto& [key, value] : a.extra()) fields.emplace_back(key, value.repr());
  return fields;
}

}  // namespace

Activity::Activity(std::string type, AnyMap extra) : type_(std::move(type)) {
  // Going through set applies its rule for "type": an extra entry of that name replaces the type
  // argument, or throws if it is not a string.
  for (const auto& [key, value] : extra) set(key, value);
}

Activity Activity::model_validate(const AnyMap& data) {
  RecordReader r("Activity", data);
  std::string type;
  r.field("type", type, conv::string);
  r.finish();
  AnyMap extra;
  // The type has been read above, so it is left out of the extras.
  for (const auto& [key, value] : data)
    if (key != "type") extra.set(key, value);
  return Activity(std::move(type), std::move(extra));
}

// An unknown name gives a default Value instead of an error.
Value Activity::get(std::string_view name) const {
  if (name == "type") return type_;
  const Value* v = extra_.find(name);
  return v != nullptr ? *v : Value();
}

void Activity::set(std::string name, Value value) {
  if (name == "type") {
    // Checked before the assignment, so a rejected value leaves the current type unchanged.
    if (!value.is_string())
      throw utils::ValidationError("Activity", {{"type", "Input should be a valid string, got " + value.kind_name()}});
    type_ = value.as_string();
    return;
  }
  extra_.set(std::move(name), std::move(value));
}

AnyMap Activity::field_map() const {
  AnyMap m;
  m.set("type", type_);
  // Entries named "type" are diverted by set and do not reach extra_ that way, so this loop does
  // not overwrite the type.
  for (const auto& [key, value] : extra_) m.set(key, value);
  return m;
}

std::string Activity::repr() const { return detail::record_repr("Activity", activity_fields(*this)); }
std::string Activity::str() const { return detail::record_str(activity_fields(*this)); }

}  // namespace qorv_zavodizod::schema
