/*
 * Implements a dynamic value and the ordered map that holds such values. A Value keeps one
 * alternative in the variant v_, and an AnyMap keeps its entries in insertion order, with keys
 * kept unique by set(). JSON conversion and repr recurse between the two, so nested data is
 * handled at any depth. Object leaves take part in repr but have no JSON form.
 */
#include "qorv_zavodizod/utils/value.hpp"

#include <algorithm>

#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::utils {

namespace pyrepr = qorv_core::pyrepr;

// Replacing a value leaves its key in place: setting a, b and then a again keeps the order a, b. A
// new key goes to the end.
void AnyMap::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// A linear search. Null means the key is absent; a key that holds a null value still yields a
// pointer. Don't keep the pointer across a set() or erase() that changes the entries.
const Value* AnyMap::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* AnyMap::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

const Value& AnyMap::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw qorv_core::ValueError("Missing key " + pyrepr::quote(key) + ".");
}

// Later entries keep their relative order. The result tells whether the key was there.
bool AnyMap::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::string> AnyMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

AnyMap AnyMap::from_json(const boost::json::object& object) {
  AnyMap map;
  for (const auto& kv : object) map.set(std::string(kv.key()), Value(kv.value()));
  return map;
}

boost::json::object AnyMap::to_json() const {
  boost::json::object out;
  for (const auto& [k, v] : entries_) out[k] = v.to_json();
  return out;
}

std::string AnyMap::repr() const {
  std::vector<std::pair<std::string, std::string>> items;
  items.reserve(entries_.size());
  for (const auto& [k, v] : entries_) items.emplace_back(pyrepr::quote(k), v.repr());
  return pyrepr::dict_repr(items);
}

// The variant compares the alternative before the content, so the integer 1 and the real 1.0 are
// unequal.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// Entries are compared in order: {"a": 1, "b": 2} differs from {"b": 2, "a": 1}.
bool operator==(const AnyMap& a, const AnyMap& b) { return a.entries_ == b.entries_; }

Value::Value() noexcept : v_(nullptr) {}
Value::Value(std::nullptr_t) noexcept : v_(nullptr) {}
Value::Value(bool b) noexcept : v_(b) {}
Value::Value(double d) noexcept : v_(d) {}
// Without this overload a string literal would turn into a bool, since that pointer conversion
// ranks above building a string. `s` must not be null.
Value::Value(const char* s) : v_(std::string(s)) {}
Value::Value(std::string s) : v_(std::move(s)) {}
Value::Value(std::string_view s) : v_(std::string(s)) {}
Value::Value(ValueList list) : v_(std::move(list)) {}
Value::Value(AnyMap map) : v_(detail::Box<AnyMap>(std::move(map))) {}
Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

// Goes through set(), so the last duplicate wins at the first one's position: a=1, b=2, a=3 gives
// a=3, b=2.
AnyMap::AnyMap(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

Value::Value(const boost::json::value& json) {
  switch (json.kind()) {
    case boost::json::kind::null: v_ = nullptr; break;
    case boost::json::kind::bool_: v_ = json.get_bool(); break;
    case boost::json::kind::int64: v_ = json.get_int64(); break;
    case boost::json::kind::uint64: {
      auto u = json.get_uint64();
      // An unsigned number that fits becomes a signed one, so that 5 compares equal whichever way
      // the JSON stored it. Larger numbers stay unsigned and keep their value.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        v_ = static_cast<std::int64_t>(u);
      } else {
        v_ = u;
      }
      break;
    }
    case boost::json::kind::double_: v_ = json.get_double(); break;
    case boost::json::kind::string: v_ = std::string(json.get_string()); break;
    case boost::json::kind::array: {
      ValueList list;
      list.reserve(json.get_array().size());
      // Each element comes back through this constructor, which converts nested arrays and
      // objects.
      for (const auto& item : json.get_array()) list.emplace_back(item);
      v_ = std::move(list);
      break;
    }
    case boost::json::kind::object: v_ = detail::Box<AnyMap>(AnyMap::from_json(json.get_object())); break;
  }
}

// Tells beforehand whether to_json() would meet an object leaf, which it refuses. One such leaf at
// any depth gives false; empty lists and maps give true.
bool Value::is_json() const {
  if (is_object()) return false;
  if (is_list()) return std::all_of(as_list().begin(), as_list().end(), [](const Value& v) { return v.is_json(); });
  if (is_map()) {
    const AnyMap& m = as_map();
    return std::all_of(m.begin(), m.end(), [](const auto& e) { return e.second.is_json(); });
  }
  return true;
}

boost::json::value Value::to_json() const {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, ValueList>) {
          boost::json::array arr;
          for (const auto& item : x) arr.push_back(item.to_json());
          return arr;
        } else if constexpr (std::is_same_v<T, detail::Box<AnyMap>>) {
          return x.get().to_json();
        } else if constexpr (std::is_same_v<T, Object>) {
          // Thrown from any depth, so a single object leaf ends the conversion of the whole value.
          throw qorv_core::TypeError("The value " + x.repr(x.ptr.get()) + " has no JSON form.");
        } else {
          return boost::json::value(x);
        }
      },
      v_);
}

std::string Value::repr() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return std::string(pyrepr::kNone);
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(pyrepr::bool_repr(x));
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return pyrepr::float_repr(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return pyrepr::quote(x);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          std::vector<std::string> items;
          items.reserve(x.size());
          for (const auto& item : x) items.push_back(item.repr());
          return pyrepr::list_repr(items);
        } else if constexpr (std::is_same_v<T, detail::Box<AnyMap>>) {
          return x.get().repr();
        } else {
          return x.repr(x.ptr.get());
        }
      },
      v_);
}

// The table is indexed by the variant's alternative, so its order must follow that of v_.
// "integer" stands twice because signed and unsigned integers are separate alternatives.
std::string Value::kind_name() const {
  static constexpr const char* names[] = {"none", "boolean", "integer", "real", "string", "list", "map", "object",
                                          "integer"};
  return names[v_.index()];
}

std::string Value::object_repr_fallback(const std::type_info& type) {
  std::string name = qorv_core::demangled_type_name(type);
  // The search starts at the first '<', so a "::" inside template arguments is passed over:
  // "a::b::Foo<c::Bar>" becomes "Foo<c::Bar>". With no '<' the whole name is searched.
  auto cut = name.rfind("::", name.find('<'));
  if (cut != std::string::npos) name = name.substr(cut + 2);
  return "<" + name + " object>";
}

}  // namespace qorv_zavodizod::utils
