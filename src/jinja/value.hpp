// Runtime values of the template engine: none, bool, int, float, string, list/tuple,
// ordered dict, undefined, callables and namespaces, with the dynamic language's text forms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace qorv_zavodizod::jinja {

class Value;
class Runtime;
struct CallArgs;

struct Undefined {
  std::string hint;      // the name or attribute that had no value
  bool unsafe = false;   // an attribute the sandbox refused: any use is a security error
};

struct List {
  std::vector<Value> items;
  bool tuple = false;
  std::uint32_t depth = 1;  // nesting of lists and dicts inside, this one included
};

struct Dict {
  std::vector<std::pair<Value, Value>> items;
  std::uint32_t depth = 1;
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  void set(Value key, Value value);
};

// Attribute holder: namespace() objects and the loop variable.
struct Namespace {
  std::vector<std::pair<std::string, Value>> attrs;
  bool loop = false;
  std::function<Value(CallArgs&)> call;  // recursive loops are callable
  const Value* find(std::string_view name) const;
  void set(std::string_view name, Value value);
};

// Arguments of a call: positional, then keyword in the order given.
struct CallArgs {
  std::vector<Value> args;
  std::vector<std::pair<std::string, Value>> kwargs;
  Runtime* rt = nullptr;
};

struct Function {
  std::string name;
  std::function<Value(CallArgs&)> fn;
};

using ListPtr = std::shared_ptr<List>;
using DictPtr = std::shared_ptr<Dict>;
using NamespacePtr = std::shared_ptr<Namespace>;
using FunctionPtr = std::shared_ptr<const Function>;

class Value {
 public:
  enum class Kind { Undefined, None, Bool, Int, Float, String, List, Dict, Function, Namespace };
  using Storage = std::variant<Undefined, std::nullptr_t, bool, std::int64_t, double, std::string, ListPtr,
                               DictPtr, FunctionPtr, NamespacePtr>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(Undefined u) : v_(std::move(u)) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(ListPtr l) : v_(std::move(l)) {}
  Value(DictPtr d) : v_(std::move(d)) {}
  Value(FunctionPtr f) : v_(std::move(f)) {}
  Value(NamespacePtr n) : v_(std::move(n)) {}

  static Value undefined(std::string hint = {}) { return Value(Undefined{std::move(hint), false}); }
  static Value list(std::vector<Value> items, bool tuple = false);
  static Value function(std::string name, std::function<Value(CallArgs&)> fn);
  static Value from_json(const boost::json::value& json);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_undefined() const { return kind() == Kind::Undefined; }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float() || is_bool(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_dict() const { return kind() == Kind::Dict; }
  bool is_function() const { return kind() == Kind::Function; }
  bool is_namespace() const { return kind() == Kind::Namespace; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const ListPtr& as_list() const { return std::get<ListPtr>(v_); }
  const DictPtr& as_dict() const { return std::get<DictPtr>(v_); }
  const FunctionPtr& as_function() const { return std::get<FunctionPtr>(v_); }
  const NamespacePtr& as_namespace() const { return std::get<NamespacePtr>(v_); }
  const Undefined& as_undefined() const { return std::get<Undefined>(v_); }

  // Numeric value of an int, bool or float.
  double to_double() const;

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// Nesting of lists and dicts: 0 for any other value.
std::uint32_t nesting(const Value& v);

// Name of the value's type in the dynamic language ("int", "str", "list", ...).
std::string type_name(const Value& v);

// Float text form (shortest round trip).
std::string float_repr(double d);
// Quoted text form of a string.
std::string string_repr(std::string_view s);

// str() and repr(); `limit` bounds the size of the produced text (LimitError beyond it).
std::string to_str(const Value& v, std::size_t limit = std::string::npos);
std::string to_repr(const Value& v, std::size_t limit = std::string::npos);

bool truthy(const Value& v);
bool equals(const Value& a, const Value& b);

boost::json::value to_json(const Value& v);

}  // namespace qorv_zavodizod::jinja
