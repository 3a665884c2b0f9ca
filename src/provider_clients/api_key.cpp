/*
 * Decides which API key a provider client uses and whether a key read from the environment may
 * travel to a given URL. URLs are reduced by url_origin to one normal spelling, so each permission
 * check is a plain comparison of texts; anything it cannot reduce becomes an empty text, which no
 * check accepts. find_api_key makes the choice, require_api_key turns a missing result into an
 * error, and check_client_key runs the same check on a settings map. Nothing about a key is
 * cached: the environment is read again on each call, so a changed variable takes effect at once.
 */
#include "provider_clients/api_key.hpp"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "qorv_core/logging.hpp"
#include "qorv_core/net/url.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::provider_clients {

std::optional<std::string> variable_value(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // The name is copied because getenv needs a terminated string, which a string_view does not
  // promise. The result is copied out as well, since a later change to the environment can
  // invalidate the returned pointer.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

namespace api_key {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, so a char above 127 must pass through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const qorv_core::Logger& logger() {
  static const auto instance = qorv_core::LoggerManager{}.get_logger("qorv_zavodizod.provider_clients.api_key");
  return *instance;
}

// Where the variable's key may go, as origins (empty entries dropped).
std::vector<std::string> home_origins(const KeyVariable& variable) {
  std::vector<std::string> out;
  if (auto origin = url_origin(variable.home_url); !origin.empty()) out.push_back(std::move(origin));
  // A host variable whose value is no http(s) URL adds no origin, so it can never widen where the
  // key goes.
  if (auto named = variable_value(variable.host_variable))
    if (auto origin = url_origin(*named); !origin.empty()) out.push_back(std::move(origin));
  return out;
}

// "'https://api.example:443' or 'https://own.example:443' (named by the 'X' environment variable)".
std::string describe_homes(const KeyVariable& variable) {
  std::string out;
  if (auto origin = url_origin(variable.home_url); !origin.empty()) out = qorv_core::pyrepr::quote(origin);
  if (!variable.host_variable.empty()) {
    const std::string named_by = qorv_core::pyrepr::quote(variable.host_variable);
    std::string origin;
    if (auto named = variable_value(variable.host_variable)) origin = url_origin(*named);
    out += (out.empty() ? "" : " or ") +
           (origin.empty() ? fmt::format("the host that the {} environment variable names (unset)", named_by)
                           : fmt::format("{} (named by the {} environment variable)",
                                         qorv_core::pyrepr::quote(origin), named_by));
  }
  // Reached with an empty text when the home URL gives no origin and no host variable is named.
  return out.empty() ? std::string("no host") : out;
}

std::string describe_target(std::string_view url) {
  std::string origin = url_origin(url);
  return origin.empty() ? std::string("the given URL") : qorv_core::pyrepr::quote(origin);
}

}  // namespace api_key

std::string url_origin(std::string_view url) {
  auto parsed = qorv_core::net::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return {};
  std::string scheme = api_key::lower(parsed->scheme());
  // A WebSocket URL reaches the host of the http(s) URL of the same security.
  if (scheme == "ws") scheme = "http";
  if (scheme == "wss") scheme = "https";
  if (scheme != "http" && scheme != "https") return {};
  const std::string host = api_key::lower(parsed->encoded_host());
  if (host.empty()) return {};
  const std::string port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                                         : (scheme == "https" ? "443" : "80");
  return scheme + "://" + host + ":" + port;
}

bool ambient_credentials_go_to(std::string_view url, std::span<const std::string_view> domains,
                               std::span<const std::string> origins) {
  const std::string target = url_origin(url);
  if (target.empty()) return false;
  // Named origins come before the https test, so a plain http endpoint passes if it is listed.
  for (const auto& origin : origins)
    if (!origin.empty() && url_origin(origin) == target) return true;
  constexpr std::string_view kHttps = "https://";
  if (!target.starts_with(kHttps)) return false;
  std::string_view host = std::string_view(target).substr(kHttps.size());
  // url_origin puts the port last, so the last colon is the port's even when the host is a
  // bracketed IPv6 address.
  host = host.substr(0, host.rfind(':'));
  if (host.ends_with('.')) host.remove_suffix(1);
  // Domains must be given in lower case and without a leading dot. The character before the suffix
  // has to be a dot: for "example.com", "api.example.com" matches and "myexample.com" does not.
  for (const std::string_view domain : domains)
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.'))
      return true;
  return false;
}

bool variable_key_goes_to(const KeyVariable& variable, std::string_view url) {
  const std::string target = url_origin(url);
  if (target.empty()) return false;
  for (const auto& home : api_key::home_origins(variable))
    if (home == target) return true;
  return false;
}

std::optional<std::string> find_api_key(const std::optional<std::string>& explicit_key, const KeyVariable& variable,
                                        std::string_view url) {
  if (explicit_key && !explicit_key->empty()) return explicit_key;
  auto value = variable_value(variable.name);
  if (!value) return std::nullopt;
  if (variable_key_goes_to(variable, url)) return value;
  api_key::logger().warning(fmt::format(
      "The key in the {} environment variable is not sent to {}: it goes only to {}. Give the key explicitly to "
      "use it there.",
      qorv_core::pyrepr::quote(variable.name), api_key::describe_target(url), api_key::describe_homes(variable)));
  // The warning above is logged in this case as well, so a placeholder never replaces a withheld
  // key silently.
  if (!variable.placeholder.empty()) return std::string(variable.placeholder);
  return std::nullopt;
}

// The placeholder is not consulted here: a direct caller gets the error even for a variable that
// has one.
void refuse_withheld_key(const KeyVariable& variable, std::string_view url) {
  if (!variable_value(variable.name) || variable_key_goes_to(variable, url)) return;
  throw exceptions::ZavodizodValueError(fmt::format(
      "The API key in the {} environment variable is not sent to {}: it goes only to {}. Provide `api_key` to use "
      "this base URL and retry.",
      qorv_core::pyrepr::quote(variable.name), api_key::describe_target(url), api_key::describe_homes(variable)));
}

std::string require_api_key(const std::optional<std::string>& explicit_key, const KeyVariable& variable,
                            std::string_view url) {
  if (auto key = find_api_key(explicit_key, variable, url)) return std::move(*key);
  // Must run before the general error: it throws when the variable holds a withheld key, and
  // returns here only when the variable is unset or empty.
  refuse_withheld_key(variable, url);
  throw exceptions::ZavodizodValueError(
      fmt::format("The API key is missing. Provide `api_key` or set the {} environment variable and retry.",
                  qorv_core::pyrepr::quote(variable.name)));
}

void check_client_key(const utils::AnyMap& client_kwargs, const KeyVariable& variable, std::string_view default_url) {
  // A setting of another type counts as absent, just as an empty text does, so the variable and
  // the default URL step in for it.
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const utils::Value* value = client_kwargs.find(name);
    if (value == nullptr || !value->is_string() || value->as_string().empty()) return std::nullopt;
    return value->as_string();
  };
  (void)require_api_key(text("api_key"), variable, text("base_url").value_or(std::string(default_url)));
}

std::string base_url_setting(const std::optional<utils::AnyMap>& client_options, std::string_view fallback) {
  const utils::Value* url = client_options ? client_options->find("base_url") : nullptr;
  // Unlike in check_client_key, an empty "base_url" text is returned as it stands and does not
  // fall back.
  return url != nullptr && url->is_string() ? url->as_string() : std::string(fallback);
}

}  // namespace qorv_zavodizod::provider_clients
