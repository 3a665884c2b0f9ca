// Map of any value: JSON leaves plus typed object leaves (records, clients, callables),
// insertion-ordered, with the dynamic language's text form.
#pragma once

#include <climits>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/str_enum.hpp"

namespace qorv_zavodizod::utils {

class Value;
using ValueList = std::vector<Value>;

class AnyMap;

namespace detail {
// Owning pointer with value semantics (deep copy), for the recursive map alternative.
template <class T>
class Box {
 public:
  Box(T value);
  Box(const Box& other);
  Box(Box&& other) noexcept = default;
  Box& operator=(const Box& other);
  Box& operator=(Box&& other) noexcept = default;
  ~Box();
  T& get() noexcept { return *p_; }
  const T& get() const noexcept { return *p_; }
  friend bool operator==(const Box& a, const Box& b) { return a.get() == b.get(); }

 private:
  std::unique_ptr<T> p_;
};
}  // namespace detail

class Value {
 public:
  // A typed object held by shared pointer; compared by identity.
  struct Object {
    std::shared_ptr<void> ptr;
    const std::type_info* type = nullptr;
    std::string (*repr)(const void*) = nullptr;
    friend bool operator==(const Object& a, const Object& b) { return a.ptr == b.ptr; }
  };
  // An integer is an int64 when it fits one, a uint64 only above the int64 range.
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, ValueList, detail::Box<AnyMap>,
                               Object, std::uint64_t>;

  // The constructors and special members that build or copy the storage are defined out of line,
  // so that a file using values does not instantiate the storage variant's operations.
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) noexcept : v_(static_cast<std::int64_t>(i)) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t))
      if (i > static_cast<I>(INT64_MAX)) v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept;
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  template <std::derived_from<qorv_core::StrEnumBase> E>
  Value(const E& member) : v_(member.str()) {}
  Value(ValueList list);
  Value(AnyMap map);
  Value(const boost::json::value& json);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  // A typed object leaf. Its text form is T::repr() when T has one.
  template <class T>
  static Value object(std::shared_ptr<T> ptr) {
    Value v;
    Object o;
    o.type = &typeid(T);
    o.repr = [](const void* p) -> std::string {
      if constexpr (requires(const T& t) { { t.repr() } -> std::convertible_to<std::string>; }) {
        return static_cast<const T*>(p)->repr();
      } else {
        return object_repr_fallback(typeid(T));
      }
    };
    o.ptr = std::const_pointer_cast<void>(std::static_pointer_cast<const void>(std::move(ptr)));
    v.v_ = std::move(o);
    return v;
  }

  bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const noexcept { return std::holds_alternative<bool>(v_); }
  bool is_int() const noexcept { return std::holds_alternative<std::int64_t>(v_); }
  // An integer above the int64 range.
  bool is_uint() const noexcept { return std::holds_alternative<std::uint64_t>(v_); }
  bool is_double() const noexcept { return std::holds_alternative<double>(v_); }
  bool is_number() const noexcept { return is_int() || is_uint() || is_double(); }
  bool is_string() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool is_list() const noexcept { return std::holds_alternative<ValueList>(v_); }
  bool is_map() const noexcept { return std::holds_alternative<detail::Box<AnyMap>>(v_); }
  bool is_object() const noexcept { return std::holds_alternative<Object>(v_); }
  template <class T>
  bool is_object_of() const noexcept {
    auto* o = std::get_if<Object>(&v_);
    return o != nullptr && *o->type == typeid(T);
  }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  // Integer or real as a double.
  double as_number() const {
    if (is_int()) return static_cast<double>(as_int());
    if (is_uint()) return static_cast<double>(as_uint());
    return as_double();
  }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const ValueList& as_list() const { return std::get<ValueList>(v_); }
  ValueList& as_list() { return std::get<ValueList>(v_); }
  const AnyMap& as_map() const;
  AnyMap& as_map();
  // The object leaf when it holds exactly a T, else null.
  template <class T>
  std::shared_ptr<T> get_object() const {
    if (!is_object_of<T>()) return nullptr;
    return std::static_pointer_cast<T>(std::get<Object>(v_).ptr);
  }

  const Storage& storage() const noexcept { return v_; }

  // True when the value and everything in it has a JSON form (no object leaves).
  bool is_json() const;
  // Throws qorv_core::TypeError for an object leaf.
  boost::json::value to_json() const;
  // The dynamic language's text form: None, True, 1, 1.0, 'text', [..], {..}, object reprs.
  std::string repr() const;
  // Name of the kind held, for messages ("string", "integer", "map", ...).
  std::string kind_name() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  static std::string object_repr_fallback(const std::type_info& type);
  Storage v_;
};

// Ordered map from text keys to values; setting an existing key keeps its place.
class AnyMap {
 public:
  using Entry = std::pair<std::string, Value>;

  AnyMap() = default;
  AnyMap(std::initializer_list<Entry> entries);

  void set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Throws qorv_core::ValueError when the key is absent.
  const Value& at(std::string_view key) const;
  bool erase(std::string_view key);
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::vector<std::string> keys() const;

  static AnyMap from_json(const boost::json::object& object);
  // Throws qorv_core::TypeError when an object leaf has no JSON form.
  boost::json::object to_json() const;
  // {'key': value, ...}
  std::string repr() const;

  friend bool operator==(const AnyMap& a, const AnyMap& b);

 private:
  std::vector<Entry> entries_;
};

inline const AnyMap& Value::as_map() const { return std::get<detail::Box<AnyMap>>(v_).get(); }
inline AnyMap& Value::as_map() { return std::get<detail::Box<AnyMap>>(v_).get(); }

namespace detail {
template <class T>
Box<T>::Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
template <class T>
Box<T>::Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
template <class T>
Box<T>& Box<T>::operator=(const Box& other) {
  if (this != &other) p_ = std::make_unique<T>(*other.p_);
  return *this;
}
template <class T>
Box<T>::~Box() = default;
}  // namespace detail

}  // namespace qorv_zavodizod::utils
