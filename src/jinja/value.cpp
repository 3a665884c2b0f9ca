/*
 * Builds, compares, prints and converts the dynamically typed values that templates work on.
 * Lists, dicts, functions and namespaces sit behind shared pointers, so copying a Value shares its
 * container. Lists and dicts store their nesting depth when they are filled, and nesting() reads
 * it back without walking the contents. Printing goes through one Writer per call, which write and
 * write_value pass down their recursion so that its size and depth limits cover the whole value.
 * Dict lookup rests on equals(), so a change to equality also changes which keys coincide.
 */
#include "jinja/value.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "jinja/jinja.hpp"
#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::jinja {

const Value* Dict::find(const Value& key) const {
  // A linear scan keeps insertion order and needs no hashing. Because equals() compares numbers
  // across types, the keys 1, 1.0 and True all find the same entry.
  for (const auto& [k, v] : items)
    if (equals(k, key)) return &v;
  return nullptr;
}

Value* Dict::find(const Value& key) {
  for (auto& [k, v] : items)
    if (equals(k, key)) return &v;
  return nullptr;
}

void Dict::set(Value key, Value value) {
  // Depth only grows: replacing a nested value with a flat one leaves the old figure, so it can
  // exceed the present nesting. It must be computed before the moves below empty key and value.
  depth = std::max(depth, 1 + std::max(nesting(key), nesting(value)));
  // An existing entry keeps its position and its original key: setting True where 1 is present
  // changes the value but the key stays 1.
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  items.emplace_back(std::move(key), std::move(value));
}

const Value* Namespace::find(std::string_view name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return &v;
  return nullptr;
}

void Namespace::set(std::string_view name, Value value) {
  for (auto& [k, v] : attrs)
    if (k == name) {
      v = std::move(value);
      return;
    }
  attrs.emplace_back(std::string(name), std::move(value));
}

Value Value::list(std::vector<Value> items, bool tuple) {
  auto l = std::make_shared<List>();
  l->items = std::move(items);
  l->tuple = tuple;
  // An empty list keeps depth 1. For [1, [2]] the inner list has depth 1, so the outer one gets 1
  // + 1 = 2.
  for (const auto& i : l->items) l->depth = std::max(l->depth, 1 + nesting(i));
  return Value(std::move(l));
}

Value Value::function(std::string name, std::function<Value(CallArgs&)> fn) {
  return Value(std::make_shared<const Function>(Function{std::move(name), std::move(fn)}));
}

Value Value::from_json(const boost::json::value& j) {
  switch (j.kind()) {
    case boost::json::kind::null: return Value(nullptr);
    case boost::json::kind::bool_: return Value(j.get_bool());
    case boost::json::kind::int64: return Value(j.get_int64());
    case boost::json::kind::uint64: {
      std::uint64_t u = j.get_uint64();
      // Integers above INT64_MAX do not fit the Int kind, so they become floats and may lose their
      // low digits.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<std::int64_t>(u));
    }
    case boost::json::kind::double_: return Value(j.get_double());
    case boost::json::kind::string: return Value(std::string(j.get_string()));
    case boost::json::kind::array: {
      std::vector<Value> items;
      items.reserve(j.get_array().size());
      for (const auto& e : j.get_array()) items.push_back(from_json(e));
      return list(std::move(items));
    }
    case boost::json::kind::object: {
      auto d = std::make_shared<Dict>();
      for (const auto& [k, v] : j.get_object()) {
        // Keys of a JSON object are already unique, so entries are appended directly, sparing the
        // scan that set() makes for each key. Keys are strings with nesting 0, so only the value
        // counts towards depth.
        d->items.emplace_back(Value(std::string(k)), from_json(v));
        d->depth = std::max(d->depth, 1 + nesting(d->items.back().second));
      }
      return Value(std::move(d));
    }
  }
  return Value(nullptr);
}

std::uint32_t nesting(const Value& v) {
  if (v.is_list()) return v.as_list()->depth;
  if (v.is_dict()) return v.as_dict()->depth;
  return 0;
}

double Value::to_double() const {
  if (is_float()) return as_float();
  if (is_int()) return static_cast<double>(as_int());
  if (is_bool()) return as_bool() ? 1.0 : 0.0;
  // Other kinds yield 0.0 rather than an error, so a caller that must tell them from a real zero
  // checks is_number() first, as equals() does.
  return 0.0;
}

std::string type_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return "Undefined";
    case Value::Kind::None: return "NoneType";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::String: return "str";
    case Value::Kind::List: return v.as_list()->tuple ? "tuple" : "list";
    case Value::Kind::Dict: return "dict";
    case Value::Kind::Function: return "function";
    case Value::Kind::Namespace: return v.as_namespace()->loop ? "LoopContext" : "Namespace";
  }
  return "object";
}

std::string float_repr(double d) { return qorv_core::pyrepr::float_repr(d); }

std::string string_repr(std::string_view s) { return qorv_core::pyrepr::quote(s); }

namespace {

class Writer {
 public:
  explicit Writer(std::size_t limit) : limit_(limit) {}
  // Namespaces can refer to each other, so printing bounds its own depth.
  void enter() {
    // The 513th nested level throws. The matching leave() is then skipped, which is harmless
    // because the exception also ends the Writer.
    if (++depth_ > 512) throw LimitError("value nested too deeply to print");
  }
  void leave() { --depth_; }
  void put(std::string_view s) {
    // Checked before appending, so out never grows past the limit. With a limit of 10 and 8 bytes
    // written, 2 more pass and 3 throw; npos means no limit.
    if (limit_ != std::string::npos && out.size() + s.size() > limit_)
      throw LimitError(fmt::format("text exceeds the limit of {} bytes", limit_));
    out += s;
  }
  std::string out;

 private:
  std::size_t limit_;
  int depth_ = 0;
};

void write(Writer& w, const Value& v, bool repr);

void write_items(Writer& w, const List& l) {
  w.put(l.tuple ? "(" : "[");
  for (std::size_t i = 0; i < l.items.size(); ++i) {
    if (i) w.put(", ");
    // Items are printed in repr form even under to_str, so strings inside a list appear quoted.
    write(w, l.items[i], true);
  }
  // A one-item tuple prints as (1,) to tell it from a parenthesised value.
  if (l.tuple && l.items.size() == 1) w.put(",");
  w.put(l.tuple ? ")" : "]");
}

void write_dict(Writer& w, const std::vector<std::pair<Value, Value>>& items) {
  w.put("{");
  bool first = true;
  for (const auto& [k, v] : items) {
    if (!first) w.put(", ");
    first = false;
    write(w, k, true);
    w.put(": ");
    write(w, v, true);
  }
  w.put("}");
}

void write_value(Writer& w, const Value& v, bool repr);

void write(Writer& w, const Value& v, bool repr) {
  w.enter();
  write_value(w, v, repr);
  w.leave();
}

void write_value(Writer& w, const Value& v, bool repr) {
  switch (v.kind()) {
    case Value::Kind::Undefined: w.put(repr ? "Undefined" : ""); break;
    case Value::Kind::None: w.put("None"); break;
    case Value::Kind::Bool: w.put(v.as_bool() ? "True" : "False"); break;
    case Value::Kind::Int: w.put(std::to_string(v.as_int())); break;
    case Value::Kind::Float: w.put(float_repr(v.as_float())); break;
    // The temporary from string_repr lives until put() returns, so the view of it stays valid.
    case Value::Kind::String: w.put(repr ? string_repr(v.as_string()) : std::string_view(v.as_string())); break;
    case Value::Kind::List: write_items(w, *v.as_list()); break;
    case Value::Kind::Dict: write_dict(w, v.as_dict()->items); break;
    case Value::Kind::Function: w.put(fmt::format("<function {}>", v.as_function()->name)); break;
    case Value::Kind::Namespace: {
      const auto& ns = *v.as_namespace();
      if (ns.loop) {
        w.put("<LoopContext>");
        break;
      }
      w.put("<Namespace ");
      std::vector<std::pair<Value, Value>> items;
      // Attributes are copied into pairs to reuse write_dict, which prints their names as quoted
      // strings.
      for (const auto& [k, val] : ns.attrs) items.emplace_back(Value(k), val);
      write_dict(w, items);
      w.put(">");
      break;
    }
  }
}

}  // namespace

std::string to_str(const Value& v, std::size_t limit) {
  // A top-level string needs no formatting and skips the Writer, so the limit is checked here
  // separately.
  if (v.is_string()) {
    if (limit != std::string::npos && v.as_string().size() > limit)
      throw LimitError(fmt::format("text exceeds the limit of {} bytes", limit));
    return v.as_string();
  }
  Writer w(limit);
  write(w, v, false);
  // A member of a local is not moved implicitly on return, so std::move avoids copying the text.
  return std::move(w.out);
}

std::string to_repr(const Value& v, std::size_t limit) {
  Writer w(limit);
  write(w, v, true);
  return std::move(w.out);
}

bool truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return false;
    case Value::Kind::None: return false;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int: return v.as_int() != 0;
    // NaN counts as true, since it differs from 0.0.
    case Value::Kind::Float: return v.as_float() != 0.0;
    case Value::Kind::String: return !v.as_string().empty();
    case Value::Kind::List: return !v.as_list()->items.empty();
    case Value::Kind::Dict: return !v.as_dict()->items.empty();
    default: return true;
  }
}

bool equals(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // Mixed pairs compare as doubles, so large integers can equal a rounded float:
    // 9007199254740993 equals 9007199254740992.0. NaN equals nothing, itself included, so a NaN
    // key is never found.
    if (a.is_float() || b.is_float()) return a.to_double() == b.to_double();
    auto ai = a.is_bool() ? static_cast<std::int64_t>(a.as_bool()) : a.as_int();
    auto bi = b.is_bool() ? static_cast<std::int64_t>(b.as_bool()) : b.as_int();
    return ai == bi;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None: return true;
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::List: {
      const auto& x = *a.as_list();
      const auto& y = *b.as_list();
      // Lists and tuples share one kind, so the flag is what keeps [1] and (1,) unequal.
      if (x.tuple != y.tuple || x.items.size() != y.items.size()) return false;
      for (std::size_t i = 0; i < x.items.size(); ++i)
        if (!equals(x.items[i], y.items[i])) return false;
      return true;
    }
    case Value::Kind::Dict: {
      const auto& x = *a.as_dict();
      const auto& y = *b.as_dict();
      if (x.items.size() != y.items.size()) return false;
      for (const auto& [k, v] : x.items) {
        // Entry order does not matter. With equal sizes and unique keys, finding each key of x in
        // y is enough.
        const Value* o = y.find(k);
        if (!o || !equals(v, *o)) return false;
      }
      return true;
    }
    case Value::Kind::Function: return a.as_function() == b.as_function();
    // Compared by identity, which also avoids endless recursion between namespaces that refer to
    // each other.
    case Value::Kind::Namespace: return a.as_namespace() == b.as_namespace();
    default: return false;
  }
}

boost::json::value to_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return nullptr;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Float: return v.as_float();
    case Value::Kind::String: return boost::json::string(v.as_string());
    case Value::Kind::List: {
      boost::json::array a;
      for (const auto& i : v.as_list()->items) a.push_back(to_json(i));
      return a;
    }
    case Value::Kind::Dict: {
      boost::json::object o;
      // Keys become text, so 1 and "1" fall on the same member and the later entry wins.
      for (const auto& [k, val] : v.as_dict()->items) o[to_str(k)] = to_json(val);
      return o;
    }
    default:
      // Undefined values, functions and namespaces end up here, and one nested anywhere fails the
      // whole conversion.
      throw TemplateRuntimeError(fmt::format("Object of type {} is not JSON serializable", type_name(v)));
  }
}

}  // namespace qorv_zavodizod::jinja
