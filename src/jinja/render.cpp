// Tree-walking interpreter.
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "jinja/builtins.hpp"
#include "jinja/runtime.hpp"

namespace qorv_zavodizod::jinja {

using ast::Expr;
using ast::Stmt;

// Splits text into one view per UTF-8 character. The views point into the bytes behind s and own
// nothing, so that string has to outlive the result. Indexing, slicing and iteration in this file
// work on these units rather than on bytes.
std::vector<std::string_view> utf8_chars(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. For 0xC3, c >> 5 is 6, so two bytes; for 0xE2, c >>
    // 4 is 14, so three. A stray continuation byte or any other unmatched value counts as one
    // byte, so the loop always moves forward.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the text is shortened to the bytes that remain, which keeps
    // i from passing s.size().
    if (i + n > s.size()) n = s.size() - i;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which avoids building the vector of
// views. For well-formed UTF-8 the result equals the size of utf8_chars(s).
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

namespace {

std::string type_object(const Value& v) {
  if (v.is_none()) return "'None'";
  return fmt::format("'{} object'", type_name(v));
}

// Returns a marked Undefined instead of throwing. The true flag is what makes fail_undefined raise
// SecurityError rather than UndefinedError once the value is used in an operation that rejects it.
Value unsafe_attr(const Value& obj, const std::string& name) {
  return Value(Undefined{fmt::format("access to attribute '{}' of '{}' object is unsafe.", name, type_name(obj)), true});
}

// The length must exceed 4 so that the leading and trailing underscores are separate and enclose
// something: "__x__" matches, while "____" does not.
bool is_dunder(const std::string& n) { return n.size() > 4 && n.rfind("__", 0) == 0 && n.compare(n.size() - 2, 2, "__") == 0; }

[[noreturn]] void type_error(const std::string& msg) { throw TemplateRuntimeError(msg); }

// Reads a bool as 0 or 1 and takes anything else as an int, so callers establish is_intlike or
// rule out floats first.
std::int64_t int_of(const Value& v) { return v.is_bool() ? static_cast<std::int64_t>(v.as_bool()) : v.as_int(); }

bool is_intlike(const Value& v) { return v.is_int() || v.is_bool(); }

// Slice bounds as the dynamic language resolves them.
std::vector<std::size_t> slice_indices(std::size_t size, const Value& start, const Value& stop, const Value& step) {
  auto get = [](const Value& v, const char* what) -> std::optional<std::int64_t> {
    // None and an Undefined without a hint both mean that the bound was left out. An Undefined
    // that carries a hint, such as the one lookup makes for an unknown name, goes on to the type
    // error below.
    if (v.is_none() || (v.is_undefined() && v.as_undefined().hint.empty())) return std::nullopt;
    if (!is_intlike(v)) type_error(fmt::format("slice {} must be an integer or None", what));
    return int_of(v);
  };
  auto len = static_cast<std::int64_t>(size);
  std::int64_t st = get(step, "step").value_or(1);
  if (st == 0) type_error("slice step cannot be zero");
  std::int64_t lo, hi;
  auto s0 = get(start, "start");
  auto s1 = get(stop, "stop");
  if (st > 0) {
    // Negative bounds count from the end and are then clamped, so out-of-range slices shrink
    // instead of failing. With len 5 and start -2, lo is 3 and hi stays 5, which selects 3 and 4;
    // start -9 clamps to 0.
    lo = s0 ? (*s0 < 0 ? std::max<std::int64_t>(*s0 + len, 0) : std::min(*s0, len)) : 0;
    hi = s1 ? (*s1 < 0 ? std::max<std::int64_t>(*s1 + len, 0) : std::min(*s1, len)) : len;
  } else {
    // Going backwards, the valid range shifts to -1..len-1, where -1 stands for the position
    // before the first element. With len 5 and step -1 and no bounds, lo is 4 and hi is -1, so the
    // result is 4, 3, 2, 1, 0. Clamping hi to 0 instead would lose the first element.
    lo = s0 ? (*s0 < 0 ? std::max<std::int64_t>(*s0 + len, -1) : std::min(*s0, len - 1)) : len - 1;
    hi = s1 ? (*s1 < 0 ? std::max<std::int64_t>(*s1 + len, -1) : std::min(*s1, len - 1)) : -1;
  }
  std::vector<std::size_t> out;
  // The counter is 128 bits wide because i += st happens before the bound is tested again. With
  // start 1 and a step of INT64_MAX, the sum would overflow a 64-bit counter.
  if (st > 0)
    for (__int128 i = lo; i < hi; i += st) out.push_back(static_cast<std::size_t>(i));
  else
    for (__int128 i = lo; i > hi; i += st) out.push_back(static_cast<std::size_t>(i));
  return out;
}

void collect_names(const ast::Expr* e, std::set<std::string>& out);
void collect_names(const ast::Body& body, std::set<std::string>& out);

// Adds the names that an expression reads, descending through its operands, items and arguments.
// Null children are accepted, so callers can pass optional parts without testing them.
void collect_names(const ast::Expr* e, std::set<std::string>& out) {
  if (!e) return;
  // The kind test matters because other nodes use the name field too: a Getattr node keeps its
  // attribute there and a Filter node its filter name. Without the test, x.caller would count as a
  // use of the variable caller.
  if (e->kind == Expr::Kind::Name) out.insert(e->name);
  collect_names(e->a.get(), out);
  collect_names(e->b.get(), out);
  collect_names(e->c.get(), out);
  for (const auto& i : e->items) collect_names(i.get(), out);
  for (const auto& [k, v] : e->kwargs) collect_names(v.get(), out);
  collect_names(e->dyn_args.get(), out);
  collect_names(e->dyn_kwargs.get(), out);
}

// Walks nested statements as well, but not their assignment targets, so a body that merely sets
// kwargs is not recorded as reading it. make_macro bases its handling of extra arguments on this
// set.
void collect_names(const ast::Body& body, std::set<std::string>& out) {
  for (const auto& s : body) {
    collect_names(s->expr.get(), out);
    collect_names(s->test.get(), out);
    collect_names(s->filter.get(), out);
    collect_names(s->body, out);
    collect_names(s->else_body, out);
    for (const auto& [t, b] : s->elifs) {
      collect_names(t.get(), out);
      collect_names(b, out);
    }
    for (const auto& p : s->params) collect_names(p.default_value.get(), out);
    for (const auto& v : s->values) collect_names(v.get(), out);
  }
}

}  // namespace

void collect_loaded_names(const ast::Body& body, std::set<std::string>& out) { collect_names(body, out); }

Runtime::Runtime(const Settings& s, const FilterMap& f, const TestMap& t, const GlobalMap& g,
                 const std::map<std::string, Value>& ctx)
    : settings(s), limits(s.limits), filters(f), tests(t), globals(g), context(ctx) {}

// Sends output to a local string through out_ and starts with an empty root frame. The context is
// not copied into that frame; lookup falls back to it after the frames.
std::string Runtime::render(const ast::Template& tpl) {
  std::string out;
  out_ = &out;
  auto root = std::make_shared<Frame>();
  exec_body(tpl.body, root);
  // Macros refer to their defining frames by raw pointer, so those frames have to stay alive until
  // the body has finished and no macro can be called from it any more.
  keep_alive_.clear();
  return out;
}

// Limits ------------------------------------------------------------------------------------

void Runtime::check_size(std::size_t bytes) const {
  // Reaching the limit exactly is allowed. binop calls this before it joins two strings, so an
  // oversized result is refused before it is allocated.
  if (bytes > limits.max_output)
    throw LimitError(fmt::format("text of {} bytes exceeds the limit of {} bytes", bytes, limits.max_output));
}

void Runtime::check_items(std::size_t items) const {
  if (items > limits.max_items)
    throw LimitError(fmt::format("a sequence of {} items exceeds the limit of {} items", items, limits.max_items));
}

// A single counter serves all loops of this runtime as well as the counted calls of iterate, so
// nested loops add up. With a limit of 3, the fourth tick throws.
void Runtime::tick() {
  if (++iterations_ > limits.max_loop_iterations)
    throw LimitError(fmt::format("more than {} loop iterations", limits.max_loop_iterations));
}

void Runtime::charge(std::uint64_t units) {
  work_ += units;
  if (work_ > limits.max_work)
    throw LimitError(fmt::format("the rendering exceeds its work budget of {} units", limits.max_work));
}

// Makes the cost grow with the size of the value: a 10-byte string costs 11 units, a list of 3
// items costs 4, and a number costs 1. Only the top level of a container is counted.
void Runtime::charge_value(const Value& v) {
  std::uint64_t units = 1;
  if (v.is_string())
    units += v.as_string().size();
  else if (v.is_list())
    units += v.as_list()->items.size();
  else if (v.is_dict())
    units += v.as_dict()->items.size();
  charge(units);
}

void Runtime::write(std::string_view s) {
  // Checked before appending, so a refused piece leaves the buffer unchanged. The size is that of
  // the buffer out_ points to at the moment, which inside capture is the captured text and not the
  // whole output.
  if (out_->size() + s.size() > limits.max_output)
    throw LimitError(fmt::format("output exceeds the limit of {} bytes", limits.max_output));
  out_->append(s);
}

Value Runtime::make_list(std::vector<Value> items, bool tuple) const {
  // The item count is checked before the list is built, whereas the nesting depth can only be
  // measured on the finished value.
  check_items(items.size());
  Value v = Value::list(std::move(items), tuple);
  check_nesting(v);
  return v;
}

void Runtime::check_nesting(const Value& v) const {
  if (nesting(v) > limits.max_nesting)
    throw LimitError(fmt::format("containers nested deeper than {} levels", limits.max_nesting));
}

// Keeps a reference so that the destructor can reach the namespace. One that takes part in a
// reference cycle has to be registered here, or nothing will empty it.
void Runtime::track(const NamespacePtr& ns) { namespaces_.push_back(ns); }

Runtime::~Runtime() {
  // Namespaces may refer to each other; emptying them breaks every cycle and long chain.
  for (auto& ns : namespaces_) {
    ns->attrs.clear();
    // The callable of a recursive loop owns the frame around that loop, and a variable of that
    // frame can hold the loop object in turn. Clearing the attributes alone would leave that cycle
    // in place.
    ns->call = nullptr;
  }
}

// Value protocol ----------------------------------------------------------------------------

void Runtime::fail_undefined(const Value& v) const {
  const Undefined& u = v.as_undefined();
  if (u.unsafe) throw SecurityError(u.hint);
  throw UndefinedError(u.hint.empty() ? std::string("value is undefined") : u.hint);
}

void Runtime::check_usable(const Value& v) const {
  if (!v.is_undefined()) return;
  if (settings.undefined == UndefinedBehavior::Strict) fail_undefined(v);
}

std::string Runtime::str(const Value& v) const {
  check_usable(v);
  return to_str(v, limits.max_output);
}

bool Runtime::truth(const Value& v) const {
  check_usable(v);
  return truthy(v);
}

// Returns the elements as a copy: list items, dict keys or the characters of a string. The
// const_cast is there because tick has to advance the iteration counter from a const method.
std::vector<Value> Runtime::iterate(const Value& v, bool count) const {
  std::vector<Value> out;
  auto& self = const_cast<Runtime&>(*this);
  // exec_for passes count = false because it ticks once per iteration itself. Counting a list here
  // as well would charge each of its items twice.
  if (!count && v.is_list()) return v.as_list()->items;
  switch (v.kind()) {
    case Value::Kind::Undefined:
      check_usable(v);
      return out;
    case Value::Kind::List:
      for (const auto& i : v.as_list()->items) {
        self.tick();
        out.push_back(i);
      }
      return out;
    case Value::Kind::Dict:
      for (const auto& [k, val] : v.as_dict()->items) {
        self.tick();
        out.push_back(k);
      }
      return out;
    case Value::Kind::String:
      for (auto c : utf8_chars(v.as_string())) {
        self.tick();
        out.emplace_back(c);
      }
      return out;
    default:
      type_error(fmt::format("'{}' object is not iterable", type_name(v)));
  }
}

std::size_t Runtime::length(const Value& v) const {
  switch (v.kind()) {
    case Value::Kind::Undefined: check_usable(v); return 0;
    // Strings are measured in characters, so "é" encoded as two bytes has length 1.
    case Value::Kind::String: return utf8_length(v.as_string());
    case Value::Kind::List: return v.as_list()->items.size();
    case Value::Kind::Dict: return v.as_dict()->items.size();
    default: type_error(fmt::format("object of type '{}' has no len()", type_name(v)));
  }
}

// Three-way comparison giving -1, 0 or 1, from which eval_node derives the ordering operators.
// Pairs without an order, such as a string and a number or a list and a tuple, raise a type error.
int Runtime::compare(const Value& a, const Value& b) const {
  check_usable(a);
  check_usable(b);
  if (a.is_number() && b.is_number()) {
    // Doubles are used only when a float takes part. Two integers are compared as such, because a
    // double cannot tell 9007199254740993 from 9007199254740992.
    if (a.is_float() || b.is_float()) {
      double x = a.to_double(), y = b.to_double();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    auto x = int_of(a), y = int_of(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_list() && b.is_list() && a.as_list()->tuple == b.as_list()->tuple) {
    const auto& x = a.as_list()->items;
    const auto& y = b.as_list()->items;
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // The first unequal pair decides, so [1, 2] sorts before [1, 3, 0]. If there is none, the
      // shorter sequence comes first, as [1] does before [1, 0].
      if (equals(x[i], y[i])) continue;
      return compare(x[i], y[i]);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  type_error(fmt::format("'<' not supported between instances of '{}' and '{}'", type_name(a), type_name(b)));
}

bool Runtime::contains(const Value& c, const Value& item) const {
  check_usable(item);
  switch (c.kind()) {
    case Value::Kind::Undefined: check_usable(c); return false;
    case Value::Kind::String:
      if (!item.is_string())
        type_error(fmt::format("'in <string>' requires string as left operand, not {}", type_name(item)));
      // This is a substring search, so the empty string is found in every string.
      return c.as_string().find(item.as_string()) != std::string::npos;
    case Value::Kind::List:
      for (const auto& i : c.as_list()->items)
        if (equals(i, item)) return true;
      return false;
    // Membership in a dict looks at its keys, not at its values.
    case Value::Kind::Dict: return c.as_dict()->find(item) != nullptr;
    default: type_error(fmt::format("argument of type '{}' is not iterable", type_name(c)));
  }
}

// A missing attribute comes back as an Undefined with a hint, while reading from an undefined
// object throws at once. Double-underscore names are turned away before any lookup, so neither a
// namespace attribute nor a dict key of that form is reachable this way.
Value Runtime::getattr(const Value& obj, const std::string& name) const {
  if (obj.is_undefined()) fail_undefined(obj);
  if (is_dunder(name)) return unsafe_attr(obj, name);
  if (obj.is_namespace()) {
    if (const Value* v = obj.as_namespace()->find(name)) return *v;
    return Value(Undefined{fmt::format("{} has no attribute '{}'", type_object(obj), name)});
  }
  Value m = builtin_method(const_cast<Runtime&>(*this), obj, name);
  // A plain Undefined from builtin_method means that there is no such method and the search goes
  // on. An unsafe one must be returned as it is, or the dict lookup below would replace the
  // refusal with an ordinary result.
  if (!m.is_undefined() || m.as_undefined().unsafe) return m;
  if (obj.is_dict()) {
    if (const Value* v = obj.as_dict()->find(Value(name))) return *v;
  }
  return Value(Undefined{fmt::format("{} has no attribute '{}'", type_object(obj), name)});
}

// For dicts the order is the reverse of getattr: a stored key wins over a method of the same name.
// If d has a key "items", d["items"] yields the stored value while d.items yields the method,
// provided one exists.
Value Runtime::getitem(const Value& obj, const Value& key) const {
  if (obj.is_undefined()) fail_undefined(obj);
  check_usable(key);
  if (obj.is_dict()) {
    if (const Value* v = obj.as_dict()->find(key)) return *v;
  } else if ((obj.is_list() || obj.is_string()) && is_intlike(key)) {
    std::int64_t i = int_of(key);
    if (obj.is_list()) {
      const auto& items = obj.as_list()->items;
      auto n = static_cast<std::int64_t>(items.size());
      // Negative positions count from the end. With n = 3, -1 becomes 2, while -4 becomes -1 and
      // falls through to the Undefined result, since a bad index does not throw here.
      if (i < 0) i += n;
      if (i >= 0 && i < n) return items[static_cast<std::size_t>(i)];
    } else {
      auto chars = utf8_chars(obj.as_string());
      auto n = static_cast<std::int64_t>(chars.size());
      if (i < 0) i += n;
      if (i >= 0 && i < n) return Value(chars[static_cast<std::size_t>(i)]);
    }
    return Value(Undefined{fmt::format("{} has no element {}", type_object(obj), to_repr(key))});
  }
  if (key.is_string()) {
    if (obj.is_dict()) {
      if (is_dunder(key.as_string())) return unsafe_attr(obj, key.as_string());
      // The key lookup above has already failed, so only the methods are left to try and getattr
      // is not needed.
      Value m = builtin_method(const_cast<Runtime&>(*this), obj, key.as_string());
      if (!m.is_undefined() || m.as_undefined().unsafe) return m;
      return Value(Undefined{fmt::format("{} has no attribute '{}'", type_object(obj), key.as_string())});
    }
    return getattr(obj, key.as_string());
  }
  return Value(Undefined{fmt::format("{} has no element {}", type_object(obj), to_repr(key))});
}

namespace {

std::int64_t checked(bool overflow, std::int64_t v) {
  if (overflow) throw LimitError("integer overflow");
  return v;
}

// Floored remainder, whose sign follows the divisor, whereas std::fmod follows the dividend. For
// -7.5 and 2, fmod gives -1.5; the signs differ, so 2 is added and the result is 0.5. A zero
// result takes the sign of b.
double py_fmod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0.0) {
    if ((b < 0) != (m < 0)) m += b;
  } else {
    m = std::copysign(0.0, b);
  }
  return m;
}

}  // namespace

// Undefined operands throw in every undefined mode. Bools take part as integers, and one float
// operand makes the whole operation floating point.
Value Runtime::binop(const std::string& op, const Value& a, const Value& b) const {
  if (a.is_undefined()) fail_undefined(a);
  if (b.is_undefined()) fail_undefined(b);
  bool nums = a.is_number() && b.is_number();
  bool floats = nums && (a.is_float() || b.is_float());
  auto unsupported = [&]() -> Value {
    type_error(fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, type_name(a), type_name(b)));
  };
  if (op == "+") {
    if (floats) return a.to_double() + b.to_double();
    if (nums) {
      std::int64_t r;
      return checked(__builtin_add_overflow(int_of(a), int_of(b), &r), r);
    }
    if (a.is_string() && b.is_string()) {
      check_size(a.as_string().size() + b.as_string().size());
      return a.as_string() + b.as_string();
    }
    if (a.is_list() && b.is_list() && a.as_list()->tuple == b.as_list()->tuple) {
      std::vector<Value> items = a.as_list()->items;
      items.insert(items.end(), b.as_list()->items.begin(), b.as_list()->items.end());
      return make_list(std::move(items), a.as_list()->tuple);
    }
    // Two strings have already returned above, so just one operand is a string here and the
    // message names the type of the other.
    if (a.is_string() || b.is_string())
      type_error(fmt::format("can only concatenate str (not \"{}\") to str", type_name(a.is_string() ? b : a)));
    return unsupported();
  }
  if (op == "-") {
    if (floats) return a.to_double() - b.to_double();
    if (nums) {
      std::int64_t r;
      return checked(__builtin_sub_overflow(int_of(a), int_of(b), &r), r);
    }
    return unsupported();
  }
  if (op == "*") {
    if (floats) return a.to_double() * b.to_double();
    if (nums) {
      std::int64_t r;
      return checked(__builtin_mul_overflow(int_of(a), int_of(b), &r), r);
    }
    // Either order is accepted, so 3 * "ab" gives "ababab". When a is no sequence, seq points to b
    // without proof that b is one; the next condition checks that. Two sequences fail there
    // because the count is not an integer.
    const Value* seq = (a.is_string() || a.is_list()) ? &a : &b;
    const Value* cnt = seq == &a ? &b : &a;
    if ((seq->is_string() || seq->is_list()) && is_intlike(*cnt)) {
      std::int64_t n = std::max<std::int64_t>(int_of(*cnt), 0);
      if (seq->is_string()) {
        const std::string& s = seq->as_string();
        // Dividing the limit avoids a product that could overflow. With a limit of 10 and a 4-byte
        // string, 10 / 4 is 2, so two copies pass and three are refused before any memory is
        // reserved.
        if (!s.empty() && static_cast<std::uint64_t>(n) > limits.max_output / s.size())
          throw LimitError(fmt::format("string repetition exceeds the limit of {} bytes", limits.max_output));
        std::string r;
        r.reserve(s.size() * static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) r += s;
        return r;
      }
      const auto& items = seq->as_list()->items;
      if (!items.empty() && static_cast<std::uint64_t>(n) > limits.max_items / items.size())
        throw LimitError(fmt::format("list repetition exceeds the limit of {} items", limits.max_items));
      std::vector<Value> r;
      r.reserve(items.size() * static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) r.insert(r.end(), items.begin(), items.end());
      return make_list(std::move(r), seq->as_list()->tuple);
    }
    return unsupported();
  }
  if (op == "/") {
    if (!nums) return unsupported();
    if (b.to_double() == 0.0) type_error("division by zero");
    // True division gives a float for integers as well: 7 / 2 is 3.5 and 4 / 2 is 2.0.
    return a.to_double() / b.to_double();
  }
  if (op == "//" || op == "%") {
    // With a string on the left, % means formatting. This has to come before the test for numbers,
    // which would reject the string.
    if (a.is_string() && op == "%") return percent_format(const_cast<Runtime&>(*this), a.as_string(), b);
    if (!nums) return unsupported();
    if (b.to_double() == 0.0) type_error(op == "%" ? "integer modulo by zero" : "integer division or modulo by zero");
    if (floats) {
      double x = a.to_double(), y = b.to_double();
      double m = py_fmod(x, y);
      if (op == "%") return m;
      double div = (x - m) / y;
      double fl = std::floor(div);
      // x - m should be a multiple of y, but rounding can leave the quotient just below the whole
      // number. A quotient of 2.9999999 is floored to 2, and the gap above 0.5 brings it back to
      // 3.
      if (div - fl > 0.5) fl += 1.0;
      return fl;
    }
    std::int64_t x = int_of(a), y = int_of(b);
    // The quotient 2^63 does not fit into 64 bits, and C++ leaves both / and % undefined for this
    // pair. The remainder is known to be 0, so only the division reports an overflow.
    if (x == INT64_MIN && y == -1) {
      if (op == "%") return std::int64_t{0};
      throw LimitError("integer overflow");
    }
    std::int64_t q = x / y, m = x % y;
    // C++ truncates towards zero, while templates expect rounding down. For -7 and 2 the machine
    // gives q = -3 and m = -1; the correction makes them -4 and 1, and -4 * 2 + 1 is -7 again.
    if (m != 0 && ((m < 0) != (y < 0))) {
      m += y;
      q -= 1;
    }
    return op == "%" ? m : q;
  }
  if (op == "**") {
    if (!nums) return unsupported();
    // Integers with a non-negative exponent stay exact. A negative exponent takes the
    // floating-point path below, so 2 ** -1 is 0.5.
    if (!floats && int_of(b) >= 0) {
      std::int64_t base = int_of(a), e = int_of(b), r = 1;
      while (e > 0) {
        if (e & 1) checked(__builtin_mul_overflow(r, base, &r), r);
        e >>= 1;
        // Squaring is skipped after the last bit because the base is no longer needed and could
        // overflow for nothing. In 2 ** 62 the final base is 2^32, and its square would raise an
        // error although the result fits.
        if (e) checked(__builtin_mul_overflow(base, base, &base), base);
      }
      return r;
    }
    double x = a.to_double(), y = b.to_double();
    if (x == 0.0 && y < 0) type_error("0.0 cannot be raised to a negative power");
    if (x < 0 && y != std::floor(y)) type_error("negative number cannot be raised to a fractional power");
    return std::pow(x, y);
  }
  type_error("unknown operator " + op);
}

// Sets args.rt before the call so that the callee can reach this runtime. Besides functions, a
// namespace is callable if it has a call handler, which exec_for installs for recursive loops.
Value Runtime::call(const Value& callee, CallArgs& args) {
  args.rt = this;
  if (callee.is_undefined()) fail_undefined(callee);
  if (callee.is_function()) return callee.as_function()->fn(args);
  if (callee.is_namespace() && callee.as_namespace()->call) return callee.as_namespace()->call(args);
  type_error(fmt::format("'{}' object is not callable", type_name(callee)));
}

Value Runtime::filter(const std::string& name, CallArgs& args) {
  args.rt = this;
  auto it = filters.find(name);
  if (it == filters.end()) throw TemplateRuntimeError(fmt::format("No filter named '{}'.", name));
  return it->second(args);
}

bool Runtime::test(const std::string& name, CallArgs& args) {
  args.rt = this;
  auto it = tests.find(name);
  if (it == tests.end()) throw TemplateRuntimeError(fmt::format("No test named '{}'.", name));
  return truthy(it->second(args));
}

// Statements --------------------------------------------------------------------------------

Runtime::Flow Runtime::exec_body(const ast::Body& body, const FramePtr& frame) {
  for (const auto& s : body) {
    Flow f = exec(*s, frame);
    // Break or Continue skips the remaining statements and travels up through the enclosing bodies
    // until exec_for handles it.
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

// Runs a body with its output redirected into a string. The previous target is kept in a local
// variable, so captures can nest, and it is restored on exceptions too, or out_ would point to a
// destroyed buffer. The Flow result is dropped, so a break ends the captured body but does not
// reach a loop outside it.
std::string Runtime::capture(const ast::Body& body, const FramePtr& frame) {
  std::string buf;
  std::string* saved = out_;
  out_ = &buf;
  try {
    exec_body(body, frame);
  } catch (...) {
    out_ = saved;
    throw;
  }
  out_ = saved;
  return buf;
}

Value Runtime::apply_filter_chain(const Expr& f, Value input, const FramePtr& frame) {
  // The operand of a chain node is the filter that comes before it, so the recursion runs the
  // innermost filter first. At the start of the chain the operand is null, which stands for the
  // captured text passed as input.
  if (f.a) input = apply_filter_chain(*f.a, std::move(input), frame);
  CallArgs args;
  args.args.push_back(std::move(input));
  eval_args(f, frame, args);
  Value out = filter(f.name, args);
  // Filter nodes in a chain do not pass through eval, so their results have to be charged here.
  charge_value(out);
  return out;
}

Runtime::Flow Runtime::exec(const Stmt& s, const FramePtr& frame) {
  StackGuard guard(*this);
  charge(1);
  switch (s.kind) {
    case Stmt::Kind::Data: write(s.text); return Flow::Normal;
    case Stmt::Kind::Output: {
      Value v = eval(*s.expr, frame);
      // Only expression results are escaped. Literal template text takes the Data case above and
      // is written unchanged.
      if (settings.autoescape) {
        CallArgs a;
        a.rt = this;
        a.args.push_back(v);
        v = html_escape_value(a);
      }
      write(str(v));
      return Flow::Normal;
    }
    case Stmt::Kind::If: {
      // Branches run in the surrounding frame, so a variable set inside an if remains visible
      // after it.
      if (truth(eval(*s.expr, frame))) return exec_body(s.body, frame);
      for (const auto& [test, body] : s.elifs)
        if (truth(eval(*test, frame))) return exec_body(body, frame);
      return exec_body(s.else_body, frame);
    }
    case Stmt::Kind::For: {
      Value it = eval(*s.expr, frame);
      exec_for(s, frame, it, 0);
      return Flow::Normal;
    }
    case Stmt::Kind::Set: assign(*s.target, eval(*s.expr, frame), frame); return Flow::Normal;
    case Stmt::Kind::SetBlock: {
      // The body gets its own frame, so names set within it vanish afterwards. The filter
      // arguments and the target use the outer frame.
      auto inner = std::make_shared<Frame>(Frame{frame, {}});
      Value v(capture(s.body, inner));
      if (s.filter) v = apply_filter_chain(*s.filter, std::move(v), frame);
      assign(*s.target, v, frame);
      return Flow::Normal;
    }
    case Stmt::Kind::Macro: {
      // make_macro stores the frame as a raw pointer. Without this reference, a macro that
      // outlives its block, for instance in a namespace, would point to a destroyed frame.
      keep_alive_.push_back(frame);
      frame->vars[s.text] = make_macro(s.text, s.params, s.body, frame);
      return Flow::Normal;
    }
    case Stmt::Kind::CallBlock: {
      keep_alive_.push_back(frame);
      const Expr& call = *s.expr;
      // The call is taken apart here instead of being passed to eval, because the block body has
      // to be added as the argument "caller" before the call is made. That body is defined in the
      // current frame and so sees the variables at the call site.
      Value callee = eval(*call.a, frame);
      CallArgs args;
      eval_args(call, frame, args);
      args.kwargs.emplace_back("caller", make_macro("caller", s.params, s.body, frame));
      write(str(this->call(callee, args)));
      return Flow::Normal;
    }
    case Stmt::Kind::FilterBlock: {
      auto inner = std::make_shared<Frame>(Frame{frame, {}});
      Value v(capture(s.body, inner));
      write(str(apply_filter_chain(*s.filter, std::move(v), frame)));
      return Flow::Normal;
    }
    case Stmt::Kind::With: {
      auto inner = std::make_shared<Frame>(Frame{frame, {}});
      std::vector<Value> values;
      // All values are evaluated in the outer frame before any target is assigned. With a = 1, b =
      // a, the new b therefore gets the outer a and not 1. Each target needs a value at the same
      // index.
      for (const auto& v : s.values) values.push_back(eval(*v, frame));
      for (std::size_t i = 0; i < s.targets.size(); ++i) assign(*s.targets[i], values[i], inner);
      return exec_body(s.body, inner);
    }
    case Stmt::Kind::Scope: return exec_body(s.body, frame);
    case Stmt::Kind::Break: return Flow::Break;
    case Stmt::Kind::Continue: return Flow::Continue;
    case Stmt::Kind::Load:
      // Raised when the statement is executed, so one in a branch that is not taken has no effect.
      throw SecurityError(fmt::format("'{}' is not available: templates cannot load other templates", s.text));
  }
  return Flow::Normal;
}

// Runs one level of a loop. The depth is 0 for the statement itself and grows by one with each
// recursive loop(...) call, which gives the recursion its own limit.
void Runtime::exec_for(const Stmt& s, const FramePtr& frame, const Value& iterable, std::size_t depth) {
  if (depth > limits.max_call_depth)
    throw LimitError(fmt::format("recursion deeper than {} levels", limits.max_call_depth));
  std::vector<Value> items = iterate(iterable, false);
  // Filtering happens before the first iteration, so the length, last and nextitem of the loop
  // object reflect the kept items alone. One frame serves all tests, with the target overwritten
  // each time.
  if (s.test) {
    std::vector<Value> kept;
    auto test_frame = std::make_shared<Frame>(Frame{frame, {}});
    for (auto& item : items) {
      assign(*s.target, item, test_frame);
      if (truth(eval(*s.test, test_frame))) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  }
  // The else body runs when there was nothing to iterate over, including when the test removed
  // every item. Leaving the loop with break does not trigger it.
  if (items.empty()) {
    auto else_frame = std::make_shared<Frame>(Frame{frame, {}});
    exec_body(s.else_body, else_frame);
    return;
  }
  // Shared by all iterations of this run, since each iteration builds a new loop object and
  // changed() has to remember the arguments of earlier ones. A recursive call gets its own.
  auto last_changed = std::make_shared<std::optional<Value>>();
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n; ++i) {
    tick();
    // Names set in the body start afresh in every iteration.
    auto loop_frame = std::make_shared<Frame>(Frame{frame, {}});
    if (s.uses_loop) {
      auto ns = std::make_shared<Namespace>();
      // Marks the object as a loop, which makes assign refuse to write to its attributes.
      ns->loop = true;
      track(ns);
      auto idx = static_cast<std::int64_t>(i);
      auto len = static_cast<std::int64_t>(n);
      // With three items, the first iteration has index 1, index0 0, revindex 3 and revindex0 2.
      // At the ends, previtem and nextitem are Undefined values, so they raise an error only if
      // they are used in a way that rejects those.
      ns->attrs = {
          {"index", idx + 1},
          {"index0", idx},
          {"revindex", len - idx},
          {"revindex0", len - idx - 1},
          {"first", i == 0},
          {"last", i + 1 == n},
          {"length", len},
          {"depth", static_cast<std::int64_t>(depth + 1)},
          {"depth0", static_cast<std::int64_t>(depth)},
          {"previtem", i > 0 ? items[i - 1] : Value(Undefined{"there is no previous item"})},
          {"nextitem", i + 1 < n ? items[i + 1] : Value(Undefined{"there is no next item"})},
      };
      ns->attrs.emplace_back("cycle", Value::function("cycle", [i](CallArgs& a) -> Value {
                               if (a.args.empty()) throw TemplateRuntimeError("no items for cycling given");
                               // The iteration number picks the argument: with two arguments, i =
                               // 3 gives 3 % 2 = 1, the second one. The empty case is rejected
                               // first because it would divide by zero.
                               return a.args[i % a.args.size()];
                             }));
      ns->attrs.emplace_back("changed", Value::function("changed", [last_changed](CallArgs& a) -> Value {
                               // The arguments are compared together as one tuple. The first call
                               // finds nothing stored and returns true; later calls return true
                               // only when some argument differs from the last stored set.
                               Value now = Value::list(a.args, true);
                               if (*last_changed && equals(**last_changed, now)) return false;
                               *last_changed = now;
                               return true;
                             }));
      if (s.recursive) {
        Runtime* self = this;
        const Stmt* stmt = &s;
        FramePtr outer = frame;  // emptied with the namespace when the rendering ends
        // Runs the same statement on the given items and returns its text as a value instead of
        // writing it, hence the swap of out_. The body starts from the frame around the loop, so
        // it does not see names set in the calling iteration. The statement is held by pointer, so
        // the template tree must outlive this callable.
        ns->call = [self, stmt, outer, depth](CallArgs& a) -> Value {
          if (a.args.size() != 1) throw TemplateRuntimeError("loop() takes exactly one argument");
          std::string buf;
          std::string* saved = self->out_;
          self->out_ = &buf;
          try {
            self->exec_for(*stmt, outer, a.args[0], depth + 1);
          } catch (...) {
            self->out_ = saved;
            throw;
          }
          self->out_ = saved;
          return Value(std::move(buf));
        };
      }
      loop_frame->vars["loop"] = Value(ns);
    }
    assign(*s.target, items[i], loop_frame);
    Flow f = exec_body(s.body, loop_frame);
    // Continue needs no code of its own: it has already ended the body early, and the loop just
    // moves on.
    if (f == Flow::Break) break;
  }
}

Value Runtime::make_macro(const std::string& name, const std::vector<ast::Param>& params, const ast::Body& body,
                          const FramePtr& frame) {
  // The body is scanned once, at definition. Whether it mentions varargs, kwargs or caller decides
  // if surplus arguments are collected or rejected at each call.
  std::set<std::string> names;
  collect_names(body, names);
  bool catch_varargs = names.count("varargs") > 0;
  bool catch_kwargs = names.count("kwargs") > 0;
  bool uses_caller = names.count("caller") > 0;
  Frame* defining = frame.get();
  const auto* ps = &params;
  const auto* b = &body;
  Runtime* self = this;
  return Value::function(name, [=](CallArgs& a) -> Value {
    if (++self->depth_ > self->limits.max_call_depth) {
      // The guard that undoes the increment does not exist yet at this point, so the counter has
      // to be lowered by hand before throwing.
      --self->depth_;
      throw LimitError(fmt::format("recursion deeper than {} levels", self->limits.max_call_depth));
    }
    struct Guard {
      std::size_t& d;
      ~Guard() { --d; }
    } guard{self->depth_};
    // An aliasing pointer with an empty owner: it refers to the defining frame without keeping it
    // alive. An owning pointer captured by the macro would form a cycle, since the frame stores
    // the macro among its variables. The reference in keep_alive_ keeps the frame valid instead.
    auto parent = std::shared_ptr<Frame>(std::shared_ptr<Frame>{}, defining);
    auto f = std::make_shared<Frame>(Frame{parent, {}});
    // Works on a copy, from which take removes what a parameter consumes. Whatever is left at the
    // end is unknown to the macro.
    auto kwargs = a.kwargs;
    auto take = [&](const std::string& n) -> std::optional<Value> {
      for (auto it = kwargs.begin(); it != kwargs.end(); ++it)
        if (it->first == n) {
          Value v = std::move(it->second);
          kwargs.erase(it);
          return v;
        }
      return std::nullopt;
    };
    bool found_caller = false;
    for (std::size_t i = 0; i < ps->size(); ++i) {
      const auto& p = (*ps)[i];
      Value v;
      if (i < a.args.size()) {
        v = a.args[i];
      } else if (auto kw = take(p.name)) {
        v = std::move(*kw);
      } else if (p.default_value) {
        // Defaults are evaluated at call time in the new frame, after the parameters before them
        // have been bound. With parameters a and b=a, calling with 5 therefore gives b the value
        // 5.
        v = self->eval(*p.default_value, f);
      } else {
        v = Value(Undefined{fmt::format("parameter '{}' was not provided", p.name)});
      }
      if (p.name == "caller") found_caller = true;
      f->vars[p.name] = std::move(v);
    }
    // Has to run before the leftover check below, which would otherwise report caller as an
    // unexpected keyword. That is what happens when a call block is used with a macro whose body
    // does not mention caller.
    if (uses_caller && !found_caller) {
      auto c = take("caller");
      f->vars["caller"] = c ? *c : Value(Undefined{"No caller defined"});
    }
    if (catch_kwargs) {
      auto d = std::make_shared<Dict>();
      for (auto& [k, v] : kwargs) d->items.emplace_back(Value(k), v);
      f->vars["kwargs"] = Value(d);
    } else if (!kwargs.empty()) {
      throw TemplateRuntimeError(
          fmt::format("macro '{}' takes no keyword argument '{}'", name, kwargs.front().first));
    }
    if (catch_varargs) {
      std::vector<Value> extra;
      for (std::size_t i = ps->size(); i < a.args.size(); ++i) extra.push_back(a.args[i]);
      f->vars["varargs"] = Value::list(std::move(extra), true);
    } else if (a.args.size() > ps->size()) {
      throw TemplateRuntimeError(fmt::format("macro '{}' takes not more than {} argument(s)", name, ps->size()));
    }
    return Value(self->capture(*b, f));
  });
}

// A plain name is written to the given frame and not to an outer one that already has it. A loop
// body therefore cannot change an outer variable; an attribute of a namespace serves for that.
void Runtime::assign(const Expr& target, const Value& value, const FramePtr& frame) {
  switch (target.kind) {
    case Expr::Kind::Name: frame->vars[target.name] = value; return;
    case Expr::Kind::Tuple: {
      // Unpacks whatever iterate accepts, so the string "ab" fills two targets with "a" and "b".
      // The counts are compared before the first assignment, so a mismatch binds nothing at this
      // level.
      std::vector<Value> items = iterate(value);
      if (items.size() < target.items.size())
        type_error(fmt::format("not enough values to unpack (expected {}, got {})", target.items.size(), items.size()));
      if (items.size() > target.items.size())
        type_error(fmt::format("too many values to unpack (expected {})", target.items.size()));
      for (std::size_t i = 0; i < items.size(); ++i) assign(*target.items[i], items[i], frame);
      return;
    }
    case Expr::Kind::NSRef: {
      Value ns = lookup(target.name, frame);
      if (!ns.is_namespace() || ns.as_namespace()->loop)
        type_error("cannot assign attribute on non-namespace object");
      ns.as_namespace()->set(target.attr, value);
      return;
    }
    default: type_error("can't assign to this expression");
  }
}

// Expressions -------------------------------------------------------------------------------

Value Runtime::lookup(const std::string& name, const FramePtr& frame) const {
  // The innermost frame wins, then the context, then the globals, so the context can shadow a
  // global. An unknown name gives an Undefined value, and the caller decides whether that is an
  // error.
  for (const Frame* f = frame.get(); f; f = f->parent.get()) {
    auto it = f->vars.find(name);
    if (it != f->vars.end()) return it->second;
  }
  if (auto it = context.find(name); it != context.end()) return it->second;
  if (auto it = globals.find(name); it != globals.end()) return it->second;
  return Value(Undefined{fmt::format("'{}' is undefined", name)});
}

// Appends to out without clearing it. The filter and test cases rely on this: they put their input
// in position 0 first, and the written arguments follow it.
void Runtime::eval_args(const Expr& e, const FramePtr& frame, CallArgs& out) {
  for (const auto& i : e.items) out.args.push_back(eval(*i, frame));
  for (const auto& [k, v] : e.kwargs) out.kwargs.emplace_back(k, eval(*v, frame));
  if (e.dyn_args) {
    for (auto& v : iterate(eval(*e.dyn_args, frame))) out.args.push_back(std::move(v));
  }
  if (e.dyn_kwargs) {
    Value d = eval(*e.dyn_kwargs, frame);
    if (!d.is_dict()) type_error("argument after ** must be a mapping");
    for (const auto& [k, v] : d.as_dict()->items) {
      if (!k.is_string()) type_error("keywords must be strings");
      out.kwargs.emplace_back(k.as_string(), v);
    }
  }
}

Value Runtime::eval(const Expr& e, const FramePtr& frame) {
  Value v = eval_node(e, frame);
  // The charge comes after evaluation because it depends on the size of the result.
  charge_value(v);
  return v;
}

Value Runtime::eval_node(const Expr& e, const FramePtr& frame) {
  StackGuard guard(*this);
  switch (e.kind) {
    case Expr::Kind::Const: return e.value;
    case Expr::Kind::Name: return lookup(e.name, frame);
    case Expr::Kind::NSRef: return getattr(lookup(e.name, frame), e.attr);
    case Expr::Kind::List:
    case Expr::Kind::Tuple: {
      std::vector<Value> items;
      items.reserve(e.items.size());
      for (const auto& i : e.items) items.push_back(eval(*i, frame));
      return make_list(std::move(items), e.kind == Expr::Kind::Tuple);
    }
    case Expr::Kind::Dict: {
      auto d = std::make_shared<Dict>();
      // Keys and values alternate in items, so the pair i, i + 1 forms one entry. Lists and dicts
      // are refused as keys, while tuples are accepted.
      for (std::size_t i = 0; i + 1 < e.items.size(); i += 2) {
        Value k = eval(*e.items[i], frame);
        check_usable(k);
        if (k.is_list() && !k.as_list()->tuple) type_error("unhashable type: 'list'");
        if (k.is_dict()) type_error("unhashable type: 'dict'");
        d->set(std::move(k), eval(*e.items[i + 1], frame));
      }
      check_items(d->items.size());
      Value v(d);
      check_nesting(v);
      return v;
    }
    case Expr::Kind::Getattr: return getattr(eval(*e.a, frame), e.name);
    case Expr::Kind::Getitem: {
      Value obj = eval(*e.a, frame);
      if (e.b->kind == Expr::Kind::Slice) {
        if (obj.is_undefined()) fail_undefined(obj);
        Value parts[3];
        for (int i = 0; i < 3; ++i)
          if (e.b->items[static_cast<std::size_t>(i)]) parts[i] = eval(*e.b->items[static_cast<std::size_t>(i)], frame);
        if (obj.is_list()) {
          const auto& items = obj.as_list()->items;
          std::vector<Value> out;
          for (auto i : slice_indices(items.size(), parts[0], parts[1], parts[2])) out.push_back(items[i]);
          return make_list(std::move(out), obj.as_list()->tuple);
        }
        if (obj.is_string()) {
          auto chars = utf8_chars(obj.as_string());
          std::string out;
          // Slicing by characters keeps multi-byte sequences whole: positions 1 to 3 of "héllo"
          // give "él".
          for (auto i : slice_indices(chars.size(), parts[0], parts[1], parts[2])) out += chars[i];
          return out;
        }
        return Value(Undefined{fmt::format("{} is not subscriptable", type_object(obj))});
      }
      return getitem(obj, eval(*e.b, frame));
    }
    case Expr::Kind::Slice: type_error("unexpected slice");
    case Expr::Kind::Call: {
      Value callee = eval(*e.a, frame);
      CallArgs args;
      eval_args(e, frame, args);
      return call(callee, args);
    }
    case Expr::Kind::Filter: {
      CallArgs args;
      args.args.push_back(eval(*e.a, frame));
      eval_args(e, frame, args);
      return filter(e.name, args);
    }
    case Expr::Kind::Test: {
      CallArgs args;
      args.args.push_back(eval(*e.a, frame));
      eval_args(e, frame, args);
      return test(e.name, args);
    }
    case Expr::Kind::Neg:
    case Expr::Kind::Pos: {
      Value v = eval(*e.a, frame);
      if (v.is_undefined()) fail_undefined(v);
      if (!v.is_number()) type_error(fmt::format("bad operand type for unary {}: '{}'", e.kind == Expr::Kind::Neg ? '-' : '+', type_name(v)));
      // Unary plus turns a bool into an integer, so +true is 1, and returns other numbers
      // unchanged.
      if (e.kind == Expr::Kind::Pos) return v.is_bool() ? Value(int_of(v)) : v;
      if (v.is_float()) return -v.as_float();
      // INT64_MIN has no positive counterpart in 64 bits, so negating it would overflow.
      if (int_of(v) == INT64_MIN) throw LimitError("integer overflow");
      return -int_of(v);
    }
    case Expr::Kind::Not: return !truth(eval(*e.a, frame));
    case Expr::Kind::Binary: {
      Value a = eval(*e.a, frame);
      Value b = eval(*e.b, frame);
      return binop(e.name, a, b);
    }
    case Expr::Kind::Concat: {
      std::string out;
      for (const auto& i : e.items) {
        // Each operand is converted to text first, so joining 1 and 2 gives "12". Checking after
        // every piece stops the growth as soon as the limit is passed.
        out += str(eval(*i, frame));
        check_size(out.size());
      }
      return out;
    }
    case Expr::Kind::Compare: {
      // A chain has one more operand than operators. Each operand is evaluated at most once,
      // because right becomes the next left. In 1 < 5 < 3 the first test holds, then 5 < 3 fails
      // and ends the chain; operands after a failure are not evaluated.
      Value left = eval(*e.items[0], frame);
      for (std::size_t i = 0; i < e.ops.size(); ++i) {
        Value right = eval(*e.items[i + 1], frame);
        const std::string& op = e.ops[i];
        bool r;
        if (op == "==" || op == "!=") {
          check_usable(left);
          check_usable(right);
          r = equals(left, right) == (op == "==");
        } else if (op == "in") r = contains(right, left);
        else if (op == "notin") r = !contains(right, left);
        else {
          int c = compare(left, right);
          // == and !=, in and notin are dealt with above, so an operator that is not <, <= or > is
          // taken as >= here.
          r = op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
        }
        if (!r) return false;
        left = std::move(right);
      }
      return true;
    }
    case Expr::Kind::And: {
      Value a = eval(*e.a, frame);
      // The result is an operand and not a bool: 0 and x gives 0 without evaluating x. The Or case
      // mirrors this, so "" or "b" gives "b".
      if (!truth(a)) return a;
      return eval(*e.b, frame);
    }
    case Expr::Kind::Or: {
      Value a = eval(*e.a, frame);
      if (truth(a)) return a;
      return eval(*e.b, frame);
    }
    case Expr::Kind::CondExpr: {
      // Only the chosen branch is evaluated. Without an else part, a false condition gives an
      // Undefined value whose hint explains where it came from.
      if (truth(eval(*e.a, frame))) return eval(*e.b, frame);
      if (e.c) return eval(*e.c, frame);
      return Value(Undefined{"the inline if-expression evaluated to false and no else section was defined."});
    }
  }
  return Value();
}

}  // namespace qorv_zavodizod::jinja
