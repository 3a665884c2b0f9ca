// Sandboxed template engine for the Jinja template language.
//
// An Environment holds the settings, the filter/test maps and the globals map. Templates are
// parsed once (Environment::from_string) and rendered any number of times with a context.
// There are no loaders and no host objects; hard limits bound output size, loop iterations,
// range length, call depth and string/list sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "qorv_core/exceptions.hpp"
#include "jinja/value.hpp"

namespace qorv_zavodizod::jinja {

// Errors ------------------------------------------------------------------------------------

class TemplateError : public qorv_core::BaseError, public qorv_core::RuntimeErrorKind {
  QORV_CORE_ERROR_BODY(TemplateError, qorv_core::BaseError)
};

// Refused environment settings (clashing delimiters, bad newline sequence).
class SettingsError : public TemplateError, public qorv_core::ValueErrorKind {
  QORV_CORE_ERROR_BODY(SettingsError, TemplateError)
};

// A template that does not parse. `line()` is 1-based.
class TemplateSyntaxError : public TemplateError {
  QORV_CORE_ERROR_BODY(TemplateSyntaxError, TemplateError)
  TemplateSyntaxError(std::string message, int line);
  int line() const { return line_; }

 private:
  int line_ = 0;
};

// Use of a value that does not exist (every use under strict undefined).
class UndefinedError : public TemplateError {
  QORV_CORE_ERROR_BODY(UndefinedError, TemplateError)
};

// An operation the sandbox refuses (private attributes, loaders, mutation in an immutable sandbox).
class SecurityError : public TemplateError {
  QORV_CORE_ERROR_BODY(SecurityError, TemplateError)
};

// A hard limit was reached.
class LimitError : public TemplateError {
  QORV_CORE_ERROR_BODY(LimitError, TemplateError)
};

// Raised by the template itself through raise_exception(message).
class TemplateRaisedError : public TemplateError {
  QORV_CORE_ERROR_BODY(TemplateRaisedError, TemplateError)
};

// Any other failure while rendering: wrong types, missing filters, division by zero, ...
class TemplateRuntimeError : public TemplateError {
  QORV_CORE_ERROR_BODY(TemplateRuntimeError, TemplateError)
};

// Settings ----------------------------------------------------------------------------------

enum class UndefinedBehavior {
  Default,  // prints empty, iterates empty, false; attribute access on it fails
  Strict,   // any use fails
};

struct Limits {
  std::size_t max_output = 16u << 20;               // bytes of rendered output, and of any one string
  std::size_t max_items = 1u << 20;                 // items of any one list or dict
  std::uint64_t max_loop_iterations = 1'000'000;    // loop iterations per rendering
  std::int64_t max_range = 100'000;                 // items produced by range()
  std::size_t max_call_depth = 64;                  // nested macro calls and recursive loops
  std::size_t max_nesting = 512;                    // nesting of containers built while rendering
  // Work units per rendering: one per statement and expression evaluated, plus one per byte of
  // text and per item of a list or dict that an expression or filter produces.
  std::uint64_t max_work = 1ull << 27;
};

struct Settings {
  std::string block_start_string = "{%";
  std::string block_end_string = "%}";
  std::string variable_start_string = "{{";
  std::string variable_end_string = "}}";
  std::string comment_start_string = "{#";
  std::string comment_end_string = "#}";
  std::optional<std::string> line_statement_prefix;
  std::optional<std::string> line_comment_prefix;
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  std::string newline_sequence = "\n";
  bool keep_trailing_newline = false;
  bool autoescape = false;
  bool enable_async = false;  // accepted; rendering is always synchronous
  bool optimized = true;      // accepted; no effect
  UndefinedBehavior undefined = UndefinedBehavior::Default;
  Limits limits;
};

// Maps ----------------------------------------------------------------------------------------

// A filter receives its input as args[0]; a test returns a value read as a boolean.
using Callback = std::function<Value(CallArgs&)>;
using FilterMap = std::map<std::string, Callback>;
using TestMap = std::map<std::string, Callback>;
using GlobalMap = std::map<std::string, Value>;

// The engine's defaults.
FilterMap default_filters();
TestMap default_tests();
GlobalMap default_globals();

// range, len, enumerate, zip, max, min, sum, abs and round with the dynamic language's
// built-in behaviour (range bounded by Limits::max_range).
GlobalMap safe_builtin_globals();
// raise_exception(message): fails the rendering with TemplateRaisedError.
Value raise_exception_function();
// tojson as chat templates use it: no key sorting, no HTML escaping, non-ASCII kept;
// accepts indent, separators, sort_keys and ensure_ascii.
Callback json_dumps_filter();

namespace ast {
struct Template;
}

class Environment;

class Template {
 public:
  std::string render(const boost::json::object& context) const;
  std::string render(const std::map<std::string, Value>& context) const;

  const ast::Template& tree() const { return *tree_; }

 private:
  friend class Environment;
  std::shared_ptr<const ast::Template> tree_;
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<const FilterMap> filters_;
  std::shared_ptr<const TestMap> tests_;
  std::shared_ptr<const GlobalMap> globals_;
};

class Environment {
 public:
  // Throws SettingsError when the settings are refused.
  explicit Environment(Settings settings = {});

  const Settings& settings() const { return *settings_; }

  const FilterMap& filters() const { return *filters_; }
  void set_filters(FilterMap filters);
  const TestMap& tests() const { return *tests_; }
  void set_tests(TestMap tests);
  // The globals map is shared, not copied: environments may hold the same map.
  const std::shared_ptr<const GlobalMap>& globals() const { return globals_; }
  void set_globals(std::shared_ptr<const GlobalMap> globals);

  // Parses a template; throws TemplateSyntaxError.
  std::shared_ptr<const ast::Template> parse(std::string_view source) const;
  // Parses and binds a template to the current maps.
  Template from_string(std::string_view source) const;
  // Names the template reads from its context, without names it sets itself and global names.
  std::set<std::string> undeclared_variables(const ast::Template& tree) const;

 private:
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<const FilterMap> filters_;
  std::shared_ptr<const TestMap> tests_;
  std::shared_ptr<const GlobalMap> globals_;
};

// Methods that would change a list or dict are refused in every environment.
// The environment chat templates are rendered in: trim_blocks and
// lstrip_blocks on, raise_exception among the globals, json_dumps_filter as tojson.
Environment chat_template_environment();

}  // namespace qorv_zavodizod::jinja
