/*
 * Turns table rows into language-model invokers, one per row, and remembers which prompt builder a
 * row refers to by name. _build_catalog hands each row to _init_component, which checks the
 * columns, expands the model identifier, resolves credentials and configuration, builds the
 * invoker and applies any inline prompt. Environment variables are checked against the table's
 * EnvAccess before their values are read. A provider's own key variable gets a further rule: a row
 * may only leave it to its own provider, never have its value copied into the credentials. The
 * first row that fails ends the build with an error naming that row.
 */
#include "qorv_zavodizod/catalog/lm_invoker_catalog.hpp"

#include "catalog/cells.hpp"

#include <cstdlib>
#include <functional>
#include <memory>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qorv_core/logging.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_zavodizod/exceptions/error_translator.hpp"
#include "lm_invoker/provider_descriptor.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/schema/content_policy/content_policy.hpp"

namespace qorv_zavodizod::catalog {

namespace lm_invoker_catalog {

using exceptions::ZavodizodTypeError;
using exceptions::ZavodizodValueError;
using utils::AnyMap;
using utils::Value;

const std::shared_ptr<qorv_core::Logger>& logger() {
  static const std::shared_ptr<qorv_core::Logger> instance =
      qorv_core::LoggerManager{}.get_logger("LMInvokerCatalog");
  return instance;
}

// A name a table may show in messages. Anything else (a key pasted without a prefix, say) may
// be a secret and is masked; the empty name stays empty.
std::string shown_name(const std::string& name) {
  if (name.empty()) return name;
  // ASCII letters, digits and underscores, with no digit in front: MY_KEY_1 is shown, while my-key
  // and 1KEY are masked. Explicit ranges keep the result independent of the locale.
  const auto word = [](char c, bool first) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
  };
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!word(name[i], i == 0)) return "<masked>";
  return name;
}

// Unset and empty variables look alike here, so callers run validate_env_vars first, which reports
// the unset ones. The value is copied because the pointer from getenv may not survive a later
// change to the environment.
std::string read_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

// The callables of a retry configuration's list field: registry objects of the accepted types.
template <class Callable, class... Accepted>
std::vector<Callable> callables_of(std::string_view field, const Value& value, std::vector<std::string>& problems) {
  // A null value means that no callables were given and is not a problem. Problems are added to
  // the caller's list instead of thrown, so that both callable fields can be reported together.
  std::vector<Callable> out;
  if (value.is_null()) return out;
  const auto refuse = [&] {
    problems.push_back(fmt::format("`{}` must be a list of {}", field,
                                   field == "error_translators" ? "error translators" : "retry predicates"));
    // Items already collected are dropped, so a list with one bad item yields nothing rather than
    // a part of it.
    out.clear();
  };
  if (!value.is_list()) {
    refuse();
    return out;
  }
  for (const Value& item : value.as_list()) {
    // The fold below tries the accepted types in the order of the template arguments. The flag
    // makes the first match win, so an item is added at most once.
    bool taken = false;
    (
        [&] {
          if (taken) return;
          if (auto object = item.get_object<Accepted>()) {
            out.emplace_back(Callable(*object));
            taken = true;
          }
        }(),
        ...);
    if (!taken) {
      refuse();
      return out;
    }
  }
  return out;
}

// A retry configuration from a cell map, whose callables are registry objects: the other fields
// are validated as the record's JSON form (a value without one is refused by its field's check).
qorv_core::RetryConfig retry_config_record(const AnyMap& fields) {
  boost::json::object plain;
  std::vector<std::string> problems;
  std::vector<qorv_core::ErrorTranslator> translators;
  std::vector<qorv_core::RetryPredicate> predicates;
  for (const auto& [key, value] : fields) {
    if (key == "error_translators")
      translators = callables_of<qorv_core::ErrorTranslator, qorv_core::ErrorTranslator,
                                 exceptions::InvokerErrorTranslator>(key, value, problems);
    else if (key == "retry_on_exceptions")
      predicates = callables_of<qorv_core::RetryPredicate, qorv_core::RetryPredicate>(key, value, problems);
    else
      plain[key] = value.is_json() ? value.to_json() : boost::json::value(value.repr());
  }
  // The plain fields are checked first, so their errors come before those of the callables. The
  // callables were kept out of `plain` and are set on the finished record below.
  qorv_core::RetryConfig config = qorv_core::RetryConfig::from_json(plain);
  if (!problems.empty())
    throw qorv_core::ValueError(fmt::format("Invalid retry configuration: {}. Fix the retry configuration and retry.",
                                            fmt::join(problems, "; ")));
  config.retry_on_exceptions = std::move(predicates);
  config.error_translators = std::move(translators);
  return config;
}

// The last return takes each key not tested above it, so a key added to CONFIG_SCHEMA_KEYS needs
// its own branch here or it would be read as a ThinkingConfig. The retry configuration has its own
// builder because its callables have no JSON form.
Value config_record(std::string_view key, const AnyMap& fields) {
  if (key == "client_config") return Value::object(schema::ClientConfig::model_validate(fields));
  if (key == "content_policy") return Value::object(schema::ContentPolicy::model_validate(fields));
  if (key == "retry_config") return Value::object(std::make_shared<qorv_core::RetryConfig>(retry_config_record(fields)));
  return Value::object(std::make_shared<schema::ThinkingConfig>(schema::ThinkingConfig::model_validate(fields)));
}

}  // namespace lm_invoker_catalog

namespace lm_invoker_catalog {

// As _validate_env_vars, with `shown` giving what the messages show for a name.
void validate_env_vars(const std::set<std::string>& env_var_keys, const EnvNames& allowed,
                       const std::function<std::string(const std::string&)>& shown) {
  using cells::join_names;
  // All names are sorted into the two lists before anything is thrown, so one error can name
  // several. A refused name is not looked up in the environment, and so the message does not tell
  // whether it is set.
  std::vector<std::string> refused;
  std::vector<std::string> missing;
  for (const auto& name : env_var_keys) {
    // The empty name can never be set; it is reported as missing.
    if (!name.empty() && !allowed.allows(name))
      refused.push_back(shown(name));
    else if (std::getenv(name.c_str()) == nullptr)
      missing.push_back(shown(name));
  }
  if (!refused.empty())
    throw exceptions::ZavodizodValueError("Environment variable(s) not allowed for this catalog: " + join_names(refused) +
                                          ". Allow them in the catalog's environment access and retry.");
  if (!missing.empty())
    throw exceptions::ZavodizodValueError("Missing environment variable(s): " + join_names(missing) +
                                          ". Set them in the environment and retry.");
}

}  // namespace lm_invoker_catalog

void LMInvokerCatalog::_validate_env_vars(const std::set<std::string>& env_var_keys, const EnvNames& allowed) {
  lm_invoker_catalog::validate_env_vars(env_var_keys, allowed, &lm_invoker_catalog::shown_name);
}

// Collects the distinct names first, checks them all, and only then substitutes, so a refused or
// unset variable stops the row before any value is read.
std::string LMInvokerCatalog::_load_model_id(const Row& data, const EnvAccess& env) {
  std::string model_id = cells::text_cell(data, "model_id");
  // "${" then the shortest run without a line break up to the first "}".
  std::set<std::string> names;
  // In "x/${M}" the marker is at 2 and the brace at 5, so the name is the 5 - 2 - 2 = 1 character
  // from position 4, "M". The search then goes on at 6.
  for (std::size_t pos = 0; (pos = model_id.find("${", pos)) != std::string::npos;) {
    const std::size_t close = model_id.find('}', pos + 2);
    const std::size_t newline = model_id.find('\n', pos + 2);
    // With no closing brace left, no later marker can be complete either, and the rest stays
    // literal text.
    if (close == std::string::npos) break;
    // A line break before the brace means this marker is not a reference. Moving on by one
    // character lets a marker on a later line still be found. When there is no line break, npos is
    // never less than `close`.
    if (newline < close) {
      pos = pos + 1;
      continue;
    }
    names.insert(model_id.substr(pos + 2, close - pos - 2));
    pos = close + 1;
  }
  _validate_env_vars(names, env.model_id);
  for (const auto& name : names) {
    const std::string reference = "${" + name + "}";
    const std::string value = lm_invoker_catalog::read_env(name);
    // The result goes into a new string while the search runs over the old one, so an inserted
    // value is not searched again in this pass, even if it contains the same reference.
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at; (at = model_id.find(reference, from)) != std::string::npos; from = at + reference.size())
      replaced.append(model_id, from, at - from).append(value);
    replaced.append(model_id, from);
    model_id = std::move(replaced);
  }
  return model_id;
}

// Accepts three forms: a literal after the raw prefix, a variable name after the env prefix, and a
// bare variable name, which is still read but logs a warning. Literal values do not pass through
// the environment rules. `cell` describes where the text stands and is used only in messages about
// the bare form.
std::string LMInvokerCatalog::_resolve_credential_value(const std::string& raw_value, const EnvAccess& env,
                                                        std::string_view cell) {
  if (raw_value.starts_with(KeywordPrefix::RAW)) return raw_value.substr(KeywordPrefix::RAW.size());
  if (raw_value.starts_with(KeywordPrefix::ENV)) {
    const std::string name = raw_value.substr(KeywordPrefix::ENV.size());
    _validate_env_vars({name}, env.credentials);
    return lm_invoker_catalog::read_env(name);
  }
  lm_invoker_catalog::logger()->warning(
      "Missing credentials prefix. Starting in v0.7, credentials prefix (e.g. `env:...`) is required.");
  // A cell without a prefix may hold a pasted key rather than a name: the messages name the cell.
  const std::string shown = cell.empty() ? lm_invoker_catalog::shown_name(raw_value) : "<" + std::string(cell) + ">";
  // The callback ignores the name it is given and returns the text prepared above, so with a cell
  // description the raw value stays out of the error.
  lm_invoker_catalog::validate_env_vars({raw_value}, env.credentials, [&](const std::string&) { return shown; });
  return lm_invoker_catalog::read_env(raw_value);
}

utils::AnyMap LMInvokerCatalog::_resolve_credentials_dict(const utils::AnyMap& credentials, const EnvAccess& env,
                                                         std::string_view cell) {
  utils::AnyMap resolved;
  for (const auto& [key, value] : credentials) {
    if (!value.is_string())
      throw exceptions::ZavodizodTypeError("The credential " + qorv_core::pyrepr::quote(key) + " must be text, not " +
                                           value.kind_name() + ".");
    // The description nests: the entry names its key and then the cell around it, so an error
    // points at one credential of one row without showing its text.
    const std::string entry = cell.empty() ? std::string() : fmt::format("{} of {}", qorv_core::pyrepr::quote(key), cell);
    resolved.set(key, _resolve_credential_value(value.as_string(), env, entry));
  }
  return resolved;
}

namespace lm_invoker_catalog {

// The variable a credential text names; none for a "raw:" text.
std::optional<std::string> named_variable(const std::string& raw_value) {
  // Tests the prefixes in the same order as _resolve_credential_value. The two must stay in step,
  // or the provider-key rule would judge a different name from the one that was read.
  if (raw_value.starts_with(KeywordPrefix::RAW)) return std::nullopt;
  if (raw_value.starts_with(KeywordPrefix::ENV)) return raw_value.substr(KeywordPrefix::ENV.size());
  return raw_value;
}

// True for a variable that `access` admits only by its suffix: a provider's key variable, whose
// key goes only to that provider's own host, not to wherever a table points.
bool provider_key_variable(const EnvNames& access, std::string_view name) {
  // The name must already have passed EnvNames::allows, because a name that no rule admits would
  // also return true here. Under the defaults, X_API_KEY gives true, while QORV_CATALOG_X_API_KEY
  // gives false since its prefix admits it too.
  if (access.names.contains(name)) return false;
  for (const auto& prefix : access.prefixes)
    if (name.starts_with(prefix)) return false;
  return true;
}

// Being noreturn, it lets _load_credentials end its branch for unparsed text here without a return
// value.
[[noreturn]] void refuse_provider_key(std::string_view name) {
  throw ZavodizodValueError(fmt::format(
      "The credential variable {} holds a provider's key, which a catalog row may only leave to the row's own "
      "provider to read. Name a QORV_CATALOG_ variable, or read the catalog with EnvAccess::any(), and retry.",
      qorv_core::pyrepr::quote(name)));
}

// True when `name` is the key variable of the provider the row's model identifier names.
bool own_key_variable(const Row& data, std::string_view name) {
  // Takes the cell as written, before variables are expanded. The provider is the part before the
  // first slash, "p" in "p/m"; without a slash the whole identifier is compared.
  const std::string model_id = cells::text_cell(data, "model_id");
  const std::string_view provider = std::string_view(model_id).substr(0, model_id.find('/'));
  for (const auto& row : lm_invoker::provider_descriptors())
    if (row.provider == provider && row.api_key_env == name) return true;
  return false;
}

// "the credentials of row 'name'" ("of a row" for a row without a name cell).
std::string credentials_cell_of(const Row& data) {
  const utils::Value* name = data.find("name");
  if (name == nullptr || !name->is_string()) return "the credentials of a row";
  return "the credentials of row " + qorv_core::pyrepr::quote(name->as_string());
}

// Unlike a credential given as plain text, a map gets no exception for the row's own provider: any
// variable admitted only by its suffix is refused. Entries that are not text were already rejected
// by _resolve_credentials_dict.
void refuse_provider_keys(const AnyMap& credentials, const EnvAccess& env) {
  for (const auto& [key, value] : credentials)
    if (value.is_string())
      if (auto name = named_variable(value.as_string()); name && provider_key_variable(env.credentials, *name))
        refuse_provider_key(*name);
}

}  // namespace lm_invoker_catalog

// The cell may be a map, JSON text of an object, or a single credential text. A null result means
// the row passes on no credentials, either because the cell is empty or because its provider is to
// read the key itself.
utils::Value LMInvokerCatalog::_load_credentials(const Row& data, const EnvAccess& env) {
  using lm_invoker_catalog::named_variable;
  using lm_invoker_catalog::provider_key_variable;
  const std::string where = lm_invoker_catalog::credentials_cell_of(data);
  if (const utils::Value* cell = data.find("credentials"); cell != nullptr && cell->is_map()) {
    // Resolving comes first because it rejects names the access does not admit;
    // refuse_provider_keys would otherwise mistake such a name for a provider's key.
    utils::AnyMap resolved = _resolve_credentials_dict(cell->as_map(), env, where);
    lm_invoker_catalog::refuse_provider_keys(cell->as_map(), env);
    return resolved;
  }
  const utils::Value cell = _extract_string_data(data, "credentials");
  if (cell.is_string() && cell.as_string().empty()) return nullptr;
  if (!cell.is_string())
    throw exceptions::ZavodizodTypeError("The 'credentials' cell must be text or a map, not " + cell.kind_name() + ".");
  // A parse failure is an ordinary case here, not an error: text such as "env:NAME" is not JSON
  // and is treated as a single credential. Text that parses to something other than an object,
  // such as 123 or a list, is refused at the end.
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(cell.as_string(), ec);
  if (ec) {
    std::string value = _resolve_credential_value(cell.as_string(), env, where);
    const auto name = named_variable(cell.as_string());
    // Literal values and variables the table admits by name or prefix are passed on. Only a
    // variable admitted by suffix alone goes on to the provider checks, and it must be set even
    // when its value is then left unused.
    if (!name || !provider_key_variable(env.credentials, *name)) return value;
    // The row's own provider reads its variable itself, under the rule of where that key may go.
    if (lm_invoker_catalog::own_key_variable(data, *name)) return nullptr;
    lm_invoker_catalog::refuse_provider_key(*name);
  }
  if (parsed.is_object()) {
    const utils::AnyMap given = utils::AnyMap::from_json(parsed.as_object());
    utils::AnyMap resolved = _resolve_credentials_dict(given, env, where);
    lm_invoker_catalog::refuse_provider_keys(given, env);
    return resolved;
  }
  throw exceptions::ZavodizodValueError(
      "Invalid credentials format. Provide credentials as a string or a dictionary and retry.");
}

// A string is a reference only when it starts with the object prefix; one further inside the text
// is left alone. The object found is returned without being searched for references of its own.
// Map keys are not resolved, only their values.
utils::Value LMInvokerCatalog::_resolve_object_references_recursive(const utils::Value& value,
                                                                    const utils::AnyMap& objects,
                                                                    std::vector<std::string>& missing_keys) {
  if (value.is_string() && value.as_string().starts_with(KeywordPrefix::OBJECT)) {
    const std::string key = value.as_string().substr(KeywordPrefix::OBJECT.size());
    if (!key.empty())
      if (const utils::Value* object = objects.find(key)) return *object;
    // The key is recorded and the walk goes on, so the caller can report all missing references at
    // once. A key missing in two places is listed twice.
    missing_keys.push_back(key.empty() ? "<empty>" : key);
    return value;
  }
  if (value.is_map()) {
    utils::AnyMap resolved;
    for (const auto& [key, item] : value.as_map())
      resolved.set(key, _resolve_object_references_recursive(item, objects, missing_keys));
    return resolved;
  }
  if (value.is_list()) {
    utils::ValueList resolved;
    resolved.reserve(value.as_list().size());
    for (const auto& item : value.as_list())
      resolved.push_back(_resolve_object_references_recursive(item, objects, missing_keys));
    return resolved;
  }
  return value;
}

// The partly resolved value is dropped when any reference is missing, so callers never receive one
// that still holds an unresolved reference.
utils::Value LMInvokerCatalog::_resolve_object_references(const utils::Value& value, const utils::AnyMap& objects) {
  std::vector<std::string> missing;
  utils::Value resolved = _resolve_object_references_recursive(value, objects, missing);
  if (!missing.empty())
    throw exceptions::ZavodizodValueError("Missing object reference(s): " + cells::join_names(missing) +
                                          ". Define the missing objects in the catalog and retry.");
  return resolved;
}

// References are resolved before the records are built, because the retry configuration takes its
// callables as registry objects. Without a registry an empty one stands in, so any reference is
// then reported as missing.
utils::AnyMap LMInvokerCatalog::_load_config(const Row& data, const ObjectRegistry& objects) {
  static const utils::AnyMap no_objects;
  const utils::Value config = _resolve_object_references(_extract_dict_data(data, "config"), objects ? *objects : no_objects);
  if (!config.is_map())
    throw exceptions::ZavodizodTypeError("The 'config' cell must hold a JSON object, not " + config.kind_name() + ".");
  utils::AnyMap result;
  for (const auto& [key, value] : config.as_map()) {
    const bool record = std::find(std::begin(CONFIG_SCHEMA_KEYS), std::end(CONFIG_SCHEMA_KEYS), key) !=
                        std::end(CONFIG_SCHEMA_KEYS);
    // Only a map is turned into a record. A value of another kind under the same key, such as a
    // ready object from the registry, is passed on unchanged.
    result.set(key, record && value.is_map() ? lm_invoker_catalog::config_record(key, value.as_map()) : value);
  }
  return result;
}

// Columns are checked first, so the later readers can rely on the required ones being present. The
// returned invoker has its inline prompt applied; a prompt builder given by name is not applied
// here but recorded by _build_catalog.
std::pair<std::string, LMInvokerCatalog::ComponentPtr> LMInvokerCatalog::_init_component(const Row& data,
                                                                                         const ObjectRegistry& objects,
                                                                                         const EnvAccess& env) {
  using cells::text_cell;
  _validate_columns(data, LM_INVOKER_REQUIRED_COLUMNS, LM_INVOKER_OPTIONAL_COLUMNS);
  std::string name = text_cell(data, "name");
  std::string model_id = _load_model_id(data, env);
  utils::Value credentials = _load_credentials(data, env);
  utils::AnyMap config = _load_config(data, objects);
  // Both the key-file check and the build run inside build_row, so under restricted access a
  // refused configuration stops before the invoker is made.
  ComponentPtr invoker =
      cells::build_row(config, env, [&] { return lm_invoker::build_lm_invoker(model_id, credentials, config); });

  std::string system_template = text_cell(data, "system_template");
  std::string user_template = text_cell(data, "user_template");
  const utils::Value kwargs = _extract_dict_data(data, "prompt_builder_kwargs");
  const std::string prompt_builder_name = text_cell(data, "prompt_builder_name");
  // An empty map counts as an empty cell, so a kwargs cell holding {} does not make the row an
  // inline one. A row with neither inline input nor a builder name is valid and gets no prompt
  // here.
  const bool inline_input = !system_template.empty() || !user_template.empty() || !_is_empty_cell(kwargs);
  if (!prompt_builder_name.empty() && inline_input)
    throw exceptions::ZavodizodValueError("Invoker record " + qorv_core::pyrepr::quote(name) +
                                          " cannot combine prompt_builder_name with inline prompt input. Use only one "
                                          "of them and retry.");
  if (inline_input) {
    lm_invoker::operations::PromptBuildOptions options;
    options.system_template = std::move(system_template);
    options.user_template = std::move(user_template);
    options.prompt_builder_kwargs = prompt_builder_kwargs_from_value(kwargs);
    invoker->prompt().build(nullptr, std::move(options));
  }
  return {std::move(name), std::move(invoker)};
}

// Nothing is returned until each row has been built, so a failing row leaves no partial catalog
// behind.
LMInvokerCatalog LMInvokerCatalog::_build_catalog(const Rows& data_list, const ObjectRegistry& objects,
                                                  const EnvAccess& env, std::string_view source) {
  Components components;
  std::map<std::string, std::string> names;
  for (std::size_t index = 0; index < data_list.size(); ++index) {
    const Row& row = data_list[index];
    try {
      auto [name, invoker] = _init_component(row, objects, env);
      const std::string prompt_builder_name = cells::text_cell(row, "prompt_builder_name");
      // The name is used as a key here before the next statement moves it away, so the two lines
      // must keep this order.
      if (!prompt_builder_name.empty()) names[name] = prompt_builder_name;
      components.set(std::move(name), std::move(invoker));
    } catch (...) {
      // The number is the row's place in data_list, counted from 1. For a CSV table it therefore
      // leaves out the header and blank lines and may differ from the line in the file.
      detail::rethrow_in_row(std::current_exception(), source, index + 1, row);
    }
  }
  return LMInvokerCatalog(std::move(components), std::move(names));
}

}  // namespace qorv_zavodizod::catalog
