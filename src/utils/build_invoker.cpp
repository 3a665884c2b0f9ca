/*
 * Turns a model identifier, credentials and an optional config into the settings for building an
 * invoker, plus the index of the matching class. The identifier is parsed and checked first, then
 * its path and model name are written over the caller's config, the result is logged in redacted
 * form, and the credentials are merged last. That order keeps the credentials argument out of the
 * log. The redaction helpers call each other recursively, so nested maps and lists follow the same
 * masking rules as the top level.
 */
#include "qorv_zavodizod/utils/build_invoker.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <span>

#include <boost/url/url.hpp>

#include "qorv_core/logging.hpp"
#include "qorv_core/net/url.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::utils {
namespace {

using schema::ModelProvider;

constexpr std::string_view kMask = "***";

std::shared_ptr<qorv_core::Logger> logger() {
  static const auto log = qorv_core::LoggerManager().get_logger(BUILD_INVOKER_LOGGER_NAME);
  return log;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Word segments of a key: split at non-alphanumerics and at lower-to-upper case changes.
std::vector<std::string> key_words(std::string_view key) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (!std::isalnum(c)) {
      if (!word.empty()) words.push_back(std::move(word)), word.clear();
      continue;
    }
    // Splits on the previous character's case: "providerApiKey" gives provider, api and key, while
    // a run of capitals stays together, so "APIKey" gives the single word apikey.
    if (std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(key[i - 1])) && !word.empty())
      words.push_back(std::move(word)), word.clear();
    word += static_cast<char>(std::tolower(c));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Whole words are compared first, so "max_tokens" stays visible although it contains "token". The
// substring test then catches run-together names such as "clientsecret".
bool is_secret_key(std::string_view key) {
  static constexpr std::string_view kWords[] = {
      "key",     "apikey",   "secret",      "secrets",    "token",  "password", "passwd", "pwd",
      "auth",    "authorization", "credential", "credentials", "jwe", "private", "signature", "cookie",
      "session", "bearer",   "passphrase"};
  for (const auto& w : key_words(key))
    if (std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords)) return true;
  const std::string low = lowered(key);
  for (std::string_view part : {"secret", "password", "apikey", "api_key"})
    if (low.find(part) != std::string::npos) return true;
  return false;
}

// A URL without user-info and fragment, its query values masked; other texts unchanged.
std::string redact_text(const std::string& text) {
  const std::string low = lowered(text);
  if (low.starts_with("bearer ") || low.starts_with("basic ") || text.find("-----BEGIN") != std::string::npos)
    return std::string(kMask);
  if (text.find("://") == std::string::npos) return text;
  auto parsed = qorv_core::net::parse_uri(text);
  // A text that contains "://" but does not parse is masked whole, since there is no telling which
  // part of it is sensitive.
  if (!parsed) return std::string(kMask);
  boost::urls::url url(*parsed);
  url.remove_userinfo();
  url.remove_fragment();
  if (url.has_query()) {
    auto params = url.params();
    for (auto it = params.begin(); it != params.end(); ++it) {
      // Replacing a parameter can move the URL's buffer, so the loop goes on from the iterator
      // that replace returns. A parameter without a value, such as "?debug", is kept as it is.
      if ((*it).has_value) it = params.replace(it, boost::urls::param_view((*it).key, kMask));
    }
  }
  return std::string(url.buffer());
}

// Numbers, booleans and nulls fall through unchanged; a map goes back through
// redact_config_for_log, so its keys are examined too.
Value redact_value(const Value& value) {
  if (value.is_string()) return redact_text(value.as_string());
  if (value.is_map()) return Value(redact_config_for_log(value.as_map()));
  if (value.is_list()) {
    ValueList out;
    for (const auto& item : value.as_list()) out.push_back(redact_value(item));
    return out;
  }
  return value;
}

// Snowflake connection settings that hold no secret.
constexpr std::string_view kPlainConnectionSettings[] = {
    "account", "user", "authenticator", "warehouse", "database", "schema", "role", "host", "protocol", "port",
    "login_timeout", "private_key_file"};

// A map whose values are masked, as the invoker's errors mask them, except those under `plain`
// names: every header a caller sends (any may be its own authentication), every connection
// setting but the known plain ones (a misspelt secret too).
AnyMap masked_entries(const AnyMap& entries, std::span<const std::string_view> plain) {
  AnyMap out;
  for (const auto& [key, value] : entries) {
    // Nulls stay visible, which shows in the log that a setting is unset. A plain name does not
    // exempt its value from redact_value, so a URL there still loses its user-info.
    if (value.is_null() || std::find(plain.begin(), plain.end(), key) != plain.end())
      out.set(key, redact_value(value));
    else
      out.set(key, std::string(kMask));
  }
  return out;
}

std::string quoted_provider(ModelProvider p) { return qorv_core::pyrepr::quote(p.value()); }

}  // namespace

// The order of the tests matters: a non-null value under a secret-looking key is masked whole,
// even if it is a map, before the header and connection rules are tried. Headers have no plain
// names, so each non-null header value is masked.
AnyMap redact_config_for_log(const AnyMap& config) {
  AnyMap out;
  for (const auto& [key, value] : config) {
    if (is_secret_key(key) && !value.is_null())
      out.set(key, std::string(kMask));
    else if (value.is_map() && (key == "default_headers" || key == "extra_headers"))
      out.set(key, masked_entries(value.as_map(), {}));
    else if (value.is_map() && key == "connection_config")
      out.set(key, masked_entries(value.as_map(), kPlainConnectionSettings));
    else
      out.set(key, redact_value(value));
  }
  return out;
}

// Picks the setting by the look of the string. For GOOGLE a ".json" ending means a file path and
// other text an API key; for DATASAUR a string without the API key prefix is taken as the JWE
// setting.
void _process_str_credentials(const std::string& credentials, ModelProvider provider, AnyMap& config) {
  if (provider == ModelProvider::GOOGLE && credentials.ends_with(".json")) {
    config.set(std::string(Key::CREDENTIALS_PATH), credentials);
  } else if (provider == ModelProvider::DATASAUR && !credentials.starts_with(DATASAUR_API_KEY_PREFIX)) {
    config.set(std::string(Key::JWE_SECRET_OR_CONFIG), credentials);
  } else {
    config.set(std::string(Key::API_KEY), credentials);
  }
}

void _process_dict_credentials(const AnyMap& credentials, ModelProvider provider, AnyMap& config) {
  // A missing key yields a null value, so for BEDROCK both settings are always written and replace
  // entries already in the config, even with null.
  auto entry = [&](std::string_view key) -> Value {
    const Value* v = credentials.find(key);
    return v != nullptr ? *v : Value();
  };
  if (provider == ModelProvider::BEDROCK) {
    config.set(std::string(Key::ACCESS_KEY_ID), entry(Key::ACCESS_KEY_ID));
    config.set(std::string(Key::SECRET_ACCESS_KEY), entry(Key::SECRET_ACCESS_KEY));
  } else if (provider == ModelProvider::DATASAUR) {
    config.set(std::string(Key::JWE_SECRET_OR_CONFIG), credentials);
  } else if (provider == ModelProvider::GOOGLE) {
    config.set(std::string(Key::CREDENTIALS_INFO), credentials);
  } else if (provider == ModelProvider::LANGCHAIN) {
    Value* kwargs = config.find(Key::MODEL_KWARGS);
    if (kwargs == nullptr || !kwargs->is_map()) {
      // A "model_kwargs" entry that is not a map is replaced by the credentials.
      config.set(std::string(Key::MODEL_KWARGS), AnyMap{});
      // Looked up again because the earlier pointer was null or referred to the value just
      // replaced.
      kwargs = config.find(Key::MODEL_KWARGS);
    }
    // Credentials are merged into the existing map and win where a key is in both.
    for (const auto& [key, value] : credentials) kwargs->as_map().set(key, value);
  } else if (provider == ModelProvider::PORTKEY) {
    // Copies just the keys that are present, so config entries for the absent ones survive, and
    // credentials under other names are ignored.
    for (std::string_view key : {Key::PORTKEY_API_KEY, Key::PROVIDER_API_KEY, Key::API_KEY, Key::PROVIDER,
                                 Key::CONFIG, Key::CUSTOM_HOST})
      if (const Value* v = credentials.find(key)) config.set(std::string(key), *v);
  }
}

// Credentials that are neither string nor map, such as null, leave the config untouched.
void _process_credentials(const Value& credentials, ModelProvider provider, AnyMap& config) {
  if (credentials.is_string())
    _process_str_credentials(credentials.as_string(), provider, config);
  else if (credentials.is_map())
    _process_dict_credentials(credentials.as_map(), provider, config);
}

namespace {

// Levenshtein distance kept in a single row. Before row[j] is overwritten it holds the value from
// the row above, and `diagonal` holds the one above and to the left. For "cat" and "cart" the
// result is 1, a single insertion.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Changes ASCII letters alone and, unlike std::tolower, does not depend on the C locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

[[noreturn]] void refuse_unknown_provider(std::string_view provider_text, const std::vector<ModelProvider>& accepted) {
  std::vector<std::string> names;
  for (ModelProvider p : accepted) names.emplace_back(p.value());
  std::sort(names.begin(), names.end());
  const std::string typed = lower_ascii(provider_text);
  std::string nearest;
  std::size_t best = std::numeric_limits<std::size_t>::max();
  // The strict comparison keeps the first of equally near names, and as the names are sorted, that
  // is the alphabetically first one.
  for (const auto& name : names)
    if (std::size_t d = edit_distance(typed, name); d < best) {
      best = d;
      nearest = name;
    }
  std::string listed;
  for (const auto& name : names) listed += (listed.empty() ? "" : ", ") + qorv_core::pyrepr::quote(name);
  std::string message = "Invalid model provider: " + qorv_core::pyrepr::quote(provider_text) + ".";
  // The allowed distance grows with the name: a three-letter name accepts 2 edits, a ten-letter
  // name 5. Beyond that no suggestion is made, nor is one when the accepted list is empty.
  if (!nearest.empty() && best <= std::max<std::size_t>(2, nearest.size() / 2))
    message += " Did you mean " + qorv_core::pyrepr::quote(nearest) + "?";
  message += " Valid providers: " + listed + ". Use one of the valid providers and retry.";
  throw exceptions::ZavodizodValueError(message);
}

// "scheme://host" with neither port nor path.
bool is_bare_origin(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"})
    if (url.starts_with(scheme)) {
      const std::string_view host = url.substr(scheme.size());
      return !host.empty() && host.find_first_of(":/") == std::string_view::npos;
    }
  return false;
}

// Digits alone, or digits and then "/": what a port and the path after it read as.
bool reads_as_port(std::string_view name) {
  // At most five digits count as a port: "8080" and "8080/v1" qualify, "8080b" and "123456" do
  // not.
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  return digits > 0 && digits <= 5 && (digits == name.size() || name[digits] == '/');
}

}  // namespace

schema::ModelId parse_builder_model_id(const ModelIdArg& model_id_arg, const std::vector<ModelProvider>& accepted) {
  if (const auto* text = std::get_if<std::string>(&model_id_arg)) {
    const std::size_t slash = text->find(schema::PROVIDER_SEPARATOR);
    // Tested before from_string parses the text, so that an unknown provider gets the message with
    // the list and the suggestion. Text without a separator goes straight to the parser.
    if (slash != std::string::npos && !ModelProvider::contains(std::string_view(*text).substr(0, slash)))
      refuse_unknown_provider(std::string_view(*text).substr(0, slash), accepted);
  }
  schema::ModelId model_id = std::holds_alternative<std::string>(model_id_arg)
                                 ? schema::ModelId::from_string(std::get<std::string>(model_id_arg))
                                 : std::get<schema::ModelId>(model_id_arg);
  // A provider outside the table is the caller's to refuse, with its own message.
  if (std::find(accepted.begin(), accepted.end(), model_id.provider) == accepted.end()) return model_id;
  const std::string shown = qorv_core::pyrepr::quote(model_id.to_log_string());
  // DATASAUR is exempt because prepare_build sets no model name for it.
  if (model_id.provider != ModelProvider::DATASAUR && (!model_id.name || model_id.name->empty()))
    throw exceptions::ZavodizodValueError("The model identifier " + shown +
                                          " names no model. Use the format 'provider/model-name' and retry.");
  if (model_id.path && model_id.name && is_bare_origin(*model_id.path) && reads_as_port(*model_id.name)) {
    std::string base_url = *model_id.path + ":" + *model_id.name;
    while (base_url.ends_with(':')) base_url.pop_back();
    throw exceptions::ZavodizodValueError(
        "The model identifier reads the port of its base URL as the model name " +
        qorv_core::pyrepr::quote(*model_id.name) + ". Write the model name after the base URL, as in " +
        qorv_core::pyrepr::quote(std::string(model_id.provider.value()) + "/" + base_url + ":<model-name>") +
        ", and retry.");
  }
  return model_id;
}

namespace detail {

// Returns the position of the provider's entry in `classes` along with the finished settings; if a
// provider is listed twice, the first entry counts.
PreparedBuild prepare_build(const ModelIdArg& model_id_arg, const Value& credentials,
                            const std::optional<AnyMap>& config,
                            const std::vector<std::pair<ModelProvider, std::string_view>>& classes) {
  std::vector<ModelProvider> accepted;
  for (const auto& [p, name] : classes) accepted.push_back(p);
  const schema::ModelId model_id = parse_builder_model_id(model_id_arg, accepted);
  const ModelProvider provider = model_id.provider;

  std::size_t index = classes.size();
  for (std::size_t i = 0; i < classes.size(); ++i)
    if (classes[i].first == provider) {
      index = i;
      break;
    }
  // Reached for a provider that ModelProvider knows but `classes` lacks, which
  // parse_builder_model_id lets through.
  if (index == classes.size()) {
    std::string lines;
    for (std::size_t i = 0; i < classes.size(); ++i) {
      if (i > 0) lines += '\n';
      lines += "- " + quoted_provider(classes[i].first);
    }
    throw exceptions::ZavodizodValueError("Invalid model provider: " + quoted_provider(provider) +
                                          ".\nValid providers include:\n" + lines +
                                          ". Use one of the valid providers and retry.");
  }

  // Works on a copy, so the caller's config is not changed.
  AnyMap settings = config.value_or(AnyMap{});
  const std::optional<std::string>& path = model_id.path;
  const Value path_value = path ? Value(*path) : Value();

  // These keys are written even when the identifier has no path; a null then replaces the caller's
  // entry.
  if (provider == ModelProvider::AZURE_OPENAI) settings.set(std::string(Key::AZURE_ENDPOINT), path_value);
  if (provider == ModelProvider::LANGCHAIN) settings.set(std::string(Key::MODEL_CLASS_PATH), path_value);
  // Providers that require a base URL get the key in any case. Those with an optional path get it
  // only for a non-empty path, so a base URL from the config otherwise stays in force.
  if (schema::provider_in(PROVIDERS_REQUIRE_BASE_URL, provider) ||
      (schema::provider_in(schema::PROVIDERS_OPTIONAL_PATH, provider) && path && !path->empty()))
    settings.set(std::string(Key::BASE_URL), path_value);

  if (provider != ModelProvider::DATASAUR) {
    std::string_view name_key = DEFAULT_MODEL_NAME_KEY;
    // A provider listed in the map has its own key for the model name; the others use the default
    // key.
    for (const auto& [p, key] : MODEL_NAME_KEY_MAP)
      if (p == provider) name_key = key;
    settings.set(std::string(name_key), model_id.name ? Value(*model_id.name) : Value());
  }

  // Erased from a copy, as the returned settings still need both entries.
  AnyMap loggable = settings;
  loggable.erase(Key::API_KEY);
  loggable.erase(Key::CLIENT_CONFIG);
  logger()->info("Building " + qorv_core::pyrepr::quote(classes[index].second) + " with the following config:\n" +
                 redact_config_for_log(loggable).repr());

  // Must stay after the log call, and also after the path and name are set, so that credentials
  // win where the keys coincide.
  _process_credentials(credentials, provider, settings);
  return PreparedBuild{index, std::move(settings)};
}

}  // namespace detail

}  // namespace qorv_zavodizod::utils
