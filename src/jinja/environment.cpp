/*
 * Checks the settings of a template environment, binds parsed templates to them and renders them.
 * Settings and maps live behind shared pointers to const data: from_string copies the pointers
 * into the Template, and a setter swaps in a new map, so templates made earlier keep what they
 * were bound to. Each render builds its own Runtime over that data and turns misuse of built-ins
 * into a TemplateRuntimeError.
 */
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "jinja/runtime.hpp"

namespace qorv_zavodizod::jinja {

namespace {
// Passed to each error definition below, so an error that should count as retryable needs a record
// of its own.
const qorv_core::RecoveryInfo kNotRetryable{{"retryable", false}};
}

QORV_CORE_ERROR_INFO(TemplateError, qorv_core::BaseError, "TemplateError", std::nullopt, std::nullopt, kNotRetryable, nullptr, false)
QORV_CORE_ERROR_INFO(SettingsError, TemplateError, "SettingsError", std::nullopt, std::nullopt, kNotRetryable, nullptr, false)
QORV_CORE_ERROR_INFO(TemplateSyntaxError, TemplateError, "TemplateSyntaxError", std::nullopt, std::nullopt, kNotRetryable, nullptr, false)
QORV_CORE_ERROR_INFO(UndefinedError, TemplateError, "UndefinedError", std::nullopt, std::nullopt, kNotRetryable, nullptr, false)
QORV_CORE_ERROR_INFO(SecurityError, TemplateError, "SecurityError", std::nullopt, std::nullopt, kNotRetryable, nullptr, false)
QORV_CORE_ERROR_INFO(LimitError, TemplateError, "LimitError", std::nullopt, std::nullopt, kNotRetryable, nullptr, false)
QORV_CORE_ERROR_INFO(TemplateRaisedError, TemplateError, "TemplateRaisedError", std::nullopt, std::nullopt, kNotRetryable, nullptr, false)
QORV_CORE_ERROR_INFO(TemplateRuntimeError, TemplateError, "TemplateRuntimeError", std::nullopt, std::nullopt, kNotRetryable, nullptr, false)

TemplateSyntaxError::TemplateSyntaxError(std::string message, int line)
    : TemplateError(static_class_info(), fmt::format("{} (line {})", message, line), {{"line", line}}),
      line_(line) {}

Environment::Environment(Settings settings) {
  // These references point into settings, so they may be read only until it is moved into
  // settings_ further down.
  const std::string& b = settings.block_start_string;
  const std::string& v = settings.variable_start_string;
  const std::string& c = settings.comment_start_string;
  // Only equality is refused. "<%" and "<%=" may be used together, because the lexer tries longer
  // openings first.
  if (b == v || v == c || b == c) throw SettingsError("block, variable and comment start strings must be different.");
  if (b.empty() || v.empty() || c.empty() || settings.block_end_string.empty() ||
      settings.variable_end_string.empty() || settings.comment_end_string.empty())
    throw SettingsError("delimiters must not be empty.");
  // An unset prefix turns the feature off and passes; a prefix that is set but empty is refused.
  if ((settings.line_statement_prefix && settings.line_statement_prefix->empty()) ||
      (settings.line_comment_prefix && settings.line_comment_prefix->empty()))
    throw SettingsError("line prefixes must not be empty.");
  const std::string& nl = settings.newline_sequence;
  if (nl != "\n" && nl != "\r\n" && nl != "\r")
    throw SettingsError("newline_sequence set to unknown line ending string.");
  settings_ = std::make_shared<const Settings>(std::move(settings));
  filters_ = std::make_shared<const FilterMap>(default_filters());
  tests_ = std::make_shared<const TestMap>(default_tests());
  globals_ = std::make_shared<const GlobalMap>(default_globals());
}

// Replaces the whole map. To add one filter, copy filters(), change the copy and set it, as
// chat_template_environment does.
void Environment::set_filters(FilterMap filters) { filters_ = std::make_shared<const FilterMap>(std::move(filters)); }
void Environment::set_tests(TestMap tests) { tests_ = std::make_shared<const TestMap>(std::move(tests)); }
void Environment::set_globals(std::shared_ptr<const GlobalMap> globals) {
  // A null pointer becomes an empty map, because render dereferences globals_ without a check.
  globals_ = globals ? std::move(globals) : std::make_shared<const GlobalMap>();
}

std::shared_ptr<const ast::Template> Environment::parse(std::string_view source) const {
  return parse_template(source, *settings_);
}

Template Environment::from_string(std::string_view source) const {
  // render dereferences all five pointers, so they must all be filled here. Sharing them lets the
  // template outlive this environment.
  Template t;
  t.tree_ = parse(source);
  t.settings_ = settings_;
  t.filters_ = filters_;
  t.tests_ = tests_;
  t.globals_ = globals_;
  return t;
}

std::string Template::render(const std::map<std::string, Value>& context) const {
  Runtime rt(*settings_, *filters_, *tests_, *globals_, context);
  std::exception_ptr misuse;
  try {
    return rt.render(*tree_);
  } catch (const std::bad_variant_access&) {
    misuse = std::current_exception();
  } catch (const std::logic_error&) {
    misuse = std::current_exception();
  }
  // A built-in given arguments of the wrong kind or number.
  TemplateRuntimeError error("invalid arguments to a template function");
  // The original exception travels along as the cause, since the new message does not say which
  // call failed.
  error.set_cause(misuse);
  throw error;
}

std::string Template::render(const boost::json::object& context) const {
  std::map<std::string, Value> ctx;
  // The conversion runs on every call; for repeated renders with the same data, convert once and
  // use the map overload.
  for (const auto& [k, v] : context) ctx[std::string(k)] = Value::from_json(v);
  return render(ctx);
}

Environment chat_template_environment() {
  Settings s;
  s.trim_blocks = true;
  s.lstrip_blocks = true;
  Environment env(std::move(s));
  FilterMap f = env.filters();
  f["tojson"] = json_dumps_filter();
  env.set_filters(std::move(f));
  // The shared map is const and other environments may hold it, so the new global goes into a
  // copy.
  GlobalMap g = *env.globals();
  g["raise_exception"] = raise_exception_function();
  env.set_globals(std::make_shared<const GlobalMap>(std::move(g)));
  return env;
}

}  // namespace qorv_zavodizod::jinja
