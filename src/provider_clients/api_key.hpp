// The one rule for finding a provider's API key: an explicit key, else the provider's variable.
// Empty texts count as absent in both places.
//
// A key the caller gives goes wherever the caller sends it. A key read from a variable goes only
// to the provider's own origin (scheme, host and port of its default URL) or to the origin that a
// companion variable names: a base URL taken from a model identifier, a catalog row or a setting
// never receives it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients {

// Who reads a provider's key variable when no key is given: the invoker (it refuses a missing key
// before any client exists) or the provider client (the invoker passes no key on).
enum class KeyReader { invoker, client };

// A provider's key variable and where a key read from it may be sent.
struct KeyVariable {
  std::string_view name;
  // The provider's own URL; a key from the variable goes to its origin. Empty for a provider
  // that always runs on the caller's own host.
  std::string_view home_url = {};
  // A variable naming a URL whose origin receives the key too: the caller's own deployment
  // (an Azure endpoint, a self-hosted gateway), set in the same environment as the key.
  std::string_view host_variable = {};
  // Sent in place of a key from the variable that may not go to the URL: an endpoint of the same
  // protocol often needs none (a local server). Empty: the key counts as missing there.
  std::string_view placeholder = {};
};

// The value of the environment variable `name`; none when it is unset or empty, or `name` is.
std::optional<std::string> variable_value(std::string_view name);

// "scheme://host:port" of an http(s) URL in lower case with the default port filled in and any
// user-info dropped; empty for anything else. A ws(s) URL counts as the http(s) URL of the same host.
std::string url_origin(std::string_view url);

// True when a key read from `variable` may be sent to `url`.
bool variable_key_goes_to(const KeyVariable& variable, std::string_view url);

// The explicit key when non-empty; else the variable's value when set, non-empty and `url` is one
// of its origins; else the variable's placeholder when it has one and its value was withheld;
// else none. A withheld value is logged (the origins only, never the key).
std::optional<std::string> find_api_key(const std::optional<std::string>& explicit_key, const KeyVariable& variable,
                                        std::string_view url);

// As find_api_key; a missing key throws exceptions::ZavodizodValueError with the invoker's message
// ("The API key is missing. Provide `api_key` or set the '<VAR>' environment variable and retry."),
// and a key withheld from `url` with a message that names where the variable's key goes.
std::string require_api_key(const std::optional<std::string>& explicit_key, const KeyVariable& variable,
                            std::string_view url);

// Throws the withheld-key error of require_api_key when the variable holds a key that may not go
// to `url`; does nothing otherwise. For callers with a missing-key message of their own.
void refuse_withheld_key(const KeyVariable& variable, std::string_view url);

// For a road whose client reads the key itself (KeyReader::client): the check of require_api_key
// on the client's settings ("api_key", "base_url"; `default_url` when that is absent or empty),
// run when the invoker is built, so that a missing or withheld key is refused before any request
// and not inside the first call.
void check_client_key(const utils::AnyMap& client_kwargs, const KeyVariable& variable, std::string_view default_url);

// True when credentials the caller did not give (a cloud SDK's ambient ones: application default
// credentials, a default credential chain) may go to `url`: an https URL whose host is one of
// `domains` or a name under one, or whose origin is that of one of `origins` (endpoints the
// environment names). Anything else, plain http included, is a foreign host.
bool ambient_credentials_go_to(std::string_view url, std::span<const std::string_view> domains,
                               std::span<const std::string> origins = {});

// The "base_url" text of client options, else `fallback`: where a key is checked to go before the
// options are read in full.
std::string base_url_setting(const std::optional<utils::AnyMap>& client_options, std::string_view fallback);

}  // namespace qorv_zavodizod::provider_clients
