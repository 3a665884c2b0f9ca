/*
 * Picks the AWS credential source that applies and returns a provider for it, holding either fixed
 * keys or temporary ones that it fetches and caches. A Resolver tries explicit arguments,
 * environment, profile, web identity, container and instance metadata in turn and stops at the
 * first that is configured. That walk fetches nothing: a temporary source becomes a closure, which
 * runs when get() finds no fresh value. Cached values sit in process-wide slots keyed by a text
 * describing the source, so providers from separate chains share one value and one refresh. A
 * role's provider wraps the provider of its source, which is asked first.
 */
#include "provider_clients/aws/credentials.hpp"

#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <algorithm>
#include <sstream>

#include "provider_clients/api_key.hpp"
#include "provider_clients/aws/credential_fetch.hpp"
#include "provider_clients/aws/endpoints.hpp"
#include "provider_clients/aws/errors.hpp"
#include "provider_clients/single_flight.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/net/url.hpp"

namespace qorv_zavodizod::provider_clients::aws {

namespace net = qorv_core::net;
using qorv_core::Task;
using SystemClock = std::chrono::system_clock;

namespace aws_credentials_detail {

using Section = std::map<std::string, std::string>;
using Sections = std::map<std::string, Section>;

// Cached credentials kept per source, across clients; the oldest go beyond this many.
constexpr std::size_t kMaxCachedSources = 64;
// Secrets kept per source for masking.
constexpr std::size_t kMaxSecretsPerSource = 48;

// An empty value counts as not set, so an argument of "" falls through to the next choice.
std::optional<std::string> given(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// Carriage returns are cut as well, so files with CRLF line ends parse; std::getline has already
// taken the newline.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The cast to unsigned char is needed because std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "~" and "~/..." as the home directory.
std::string expand_home(const std::string& path) {
  // substr(1) keeps the slash: with HOME "/home/u", "~/x" becomes "/home/u/x". A path such as
  // "~name/x" is returned as it stands, as is any path when there is no HOME.
  if (path == "~" || path.starts_with("~/"))
    if (auto home = variable_value("HOME")) return *home + path.substr(1);
  return path;
}

// The variable's path wins over the home directory. `relative` is joined without a separator, so
// it must begin with "/". With neither variable there is no path, which read_ini() turns into no
// sections.
std::optional<std::string> home_file(const char* variable, const char* relative) {
  if (auto v = variable_value(variable)) return expand_home(*v);
  if (auto home = variable_value("HOME")) return *home + relative;
  return std::nullopt;
}

// Section name to its key/value pairs; lines starting with "#" or ";" are comments, a header
// ends at its first "]" ("[default] # note"), and indented lines (nested settings of a key such
// as "s3 =") are skipped.
Sections read_ini(const std::optional<std::string>& path) {
  Sections sections;
  // No path and a file that cannot be opened give the same empty result, so an absent file is not
  // an error.
  if (!path) return sections;
  std::ifstream in(*path);
  std::string line;
  // Points into `sections`. Elements of a std::map keep their address while others are added, so
  // the pointer stays good until the next header replaces it.
  Section* current = nullptr;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // Tested on the raw line, because `t` has already lost its indentation.
    if (line[0] == ' ' || line[0] == '\t') continue;
    // A header ends at its first "]"; whatever follows it (a comment) is not part of the name.
    if (const auto close = t.find(']'); t.front() == '[' && close != std::string::npos && close > 1) {
      // "[profile dev] # x" has its "]" at index 12, so the name is the 11 characters "profile
      // dev". A repeated header returns to the same section: its keys are merged, the later value
      // winning.
      current = &sections[trim(std::string_view(t).substr(1, close - 1))];
      continue;
    }
    // Splits at the first "=", so a value may hold more of them: "a = b=c" gives "a" and "b=c".
    // Pairs before the first header belong to no section and are dropped.
    const auto eq = t.find('=');
    if (current == nullptr || eq == std::string::npos) continue;
    (*current)[trim(std::string_view(t).substr(0, eq))] = trim(std::string_view(t).substr(eq + 1));
  }
  return sections;
}

// Takes a null section, so the result of find() can be passed in unchecked. A key with an empty
// value reads as missing.
std::optional<std::string> value(const Section* s, const char* key) {
  if (s == nullptr) return std::nullopt;
  const auto it = s->find(key);
  if (it == s->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Neither key gives none, and the caller goes on to its next source. Just one of the two throws,
// so a half-configured source stops the search instead of being passed over.
std::optional<Credentials> pair(std::optional<std::string> id, std::optional<std::string> secret,
                                std::optional<std::string> token, std::string_view provider) {
  // The token is not looked at here: a session token without keys counts as nothing configured.
  if (!id && !secret) return std::nullopt;
  if (!id || !secret)
    throw make_local_error("PartialCredentialsError",
                           "Partial credentials found in " + std::string(provider) +
                               ", missing: " + (id ? "aws_secret_access_key" : "aws_access_key_id"));
  return Credentials{std::move(*id), std::move(*secret), token.value_or("")};
}

// Being noreturn, this and no_credentials() may end a function that has a result, as resolve()
// does.
[[noreturn]] void invalid_config(const std::string& message) { throw make_local_error("InvalidConfigError", message); }

[[noreturn]] void no_credentials(const std::string& detail = {}) {
  throw make_local_error("NoCredentialsError",
                         "Unable to locate credentials. Pass an access key pair, set AWS_ACCESS_KEY_ID and "
                         "AWS_SECRET_ACCESS_KEY, or configure a profile in ~/.aws/config or ~/.aws/credentials, then "
                         "retry." +
                             detail);
}

// Empty parts are left out, so keys without a session token add two entries, not three.
void add_secrets(std::vector<std::string>& out, const Credentials& c) {
  for (const std::string* s : {&c.access_key_id, &c.secret_access_key, &c.session_token})
    if (!s->empty()) out.push_back(*s);
}

// Keys that need no fetch and no slot: they are fixed at construction, so get() can copy them
// without a lock.
class StaticProvider final : public CredentialProvider {
 public:
  StaticProvider(std::string method, Credentials credentials)
      : method_(std::move(method)), credentials_(std::move(credentials)) {}
  Task<Credentials> get() override { co_return credentials_; }
  std::string_view method() const noexcept override { return method_; }
  std::vector<std::string> secrets() const override {
    std::vector<std::string> out;
    add_secrets(out, credentials_);
    return out;
  }

 private:
  std::string method_;
  Credentials credentials_;
};

// The cached credentials of one source, shared by every provider on it.
struct Slot {
  // Guards `value` and `secrets`. It is held for short copies and updates and not across a fetch,
  // so readers do not wait for the network.
  std::mutex mutex;
  std::optional<TimedCredentials> value;
  // Keeps the secrets of earlier refreshes too, so that text still showing an older key can be
  // masked. A refresh adds at most three, so the limit of 48 covers at least the last 16
  // refreshes.
  std::deque<std::string> secrets;
  // The one refresh in flight; callers arriving meanwhile wait for its result.
  SingleFlight<Credentials> flight;
  // The caller's transport the source was reached through (empty for a private one): a slot
  // keyed by a transport that has gone is never reused.
  std::weak_ptr<net::HttpClient> transport;
  // Tells a slot that had no caller transport from one whose transport has gone: the weak_ptr
  // reports expired() in both cases.
  bool injected = false;
};

// Guards the slot map and the order queue together. They must hold the same keys, so a change to
// one goes with a change to the other under a single lock.
std::mutex registry_mutex;
// A function-local static, so it exists by its first use whatever the order of static
// initialization. It does not lock; the caller holds registry_mutex.
std::map<std::string, std::shared_ptr<Slot>>& registry() {
  static std::map<std::string, std::shared_ptr<Slot>> slots;
  return slots;
}
// Keys in the order they were first added. Reusing a slot does not move its key, so eviction goes
// by age and not by last use.
std::deque<std::string>& registry_order() {
  static std::deque<std::string> order;
  return order;
}

// Returns the slot kept for `key`, or puts a new empty one in its place. The key holds the address
// of the caller's transport, and a new client may be given the address of a destroyed one; the
// expiry check keeps it from inheriting that client's slot.
std::shared_ptr<Slot> slot_for(const std::string& key, const std::shared_ptr<net::HttpClient>& injected) {
  std::lock_guard lock(registry_mutex);
  auto& slots = registry();
  auto it = slots.find(key);
  if (it != slots.end() && (!it->second->injected || !it->second->transport.expired())) return it->second;
  auto slot = std::make_shared<Slot>();
  slot->injected = injected != nullptr;
  slot->transport = injected;
  // The key is already in the order queue, so the slot is swapped in place. Queueing the key again
  // would let the eviction of its older entry erase the live slot.
  if (it != slots.end()) {
    it->second = slot;
    return slot;
  }
  slots.emplace(key, slot);
  registry_order().push_back(key);
  // The 65th key pushes out the first. Providers still holding an evicted slot go on using it,
  // while a later chain for that key starts with an empty one.
  while (registry_order().size() > kMaxCachedSources) {
    slots.erase(registry_order().front());
    registry_order().pop_front();
  }
  return slot;
}

using Fetch = std::function<Task<TimedCredentials>()>;

// Serves temporary credentials from a shared slot and fetches when they are missing or close to
// expiry. It has to be owned by a shared_ptr, as make() does, because get() passes a reference to
// itself to the flight to stay alive during the refresh.
class RefreshingProvider final : public CredentialProvider, public std::enable_shared_from_this<RefreshingProvider> {
 public:
  RefreshingProvider(std::string method, std::string key, std::shared_ptr<Slot> slot, Fetch fetch,
                     std::shared_ptr<CredentialProvider> source = nullptr)
      : method_(std::move(method)),
        key_(std::move(key)),
        slot_(std::move(slot)),
        fetch_(std::move(fetch)),
        source_(std::move(source)) {}

  // What the cache knows this source by.
  const std::string& key() const noexcept { return key_; }

  Task<Credentials> get() override {
    // The margin keeps a caller from being handed keys that are about to run out while it uses
    // them.
    if (auto c = cached(CREDENTIAL_REFRESH_MARGIN)) co_return *c;
    if (source_) {
      // The source's credentials are asked for by the caller itself first, so that a caller that
      // gives up leaves the source's fetch too, and a later caller starts it again rather than
      // joining one held by an abandoned refresh. The refresh then finds them cached.
      std::exception_ptr failure;
      try {
        // The result is dropped on purpose. What counts is that the source's own slot is filled
        // before the refresh asks for it.
        co_await source_->get();
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // Cancellation goes out before the fallback below, so a caller that gave up is not
        // answered with old credentials.
        if (qorv_core::is_cancellation(failure)) std::rethrow_exception(failure);
        // As a failed refresh: credentials close to expiry but still valid outlive it.
        if (auto c = cached(std::chrono::seconds(0))) co_return *c;
        std::rethrow_exception(failure);
      }
    }
    // Callers arriving during a refresh share it; it holds this provider to its end.
    co_return co_await slot_->flight.run([this]() { return refresh(); }, weak_from_this().lock());
  }

  std::string_view method() const noexcept override { return method_; }

  // The source's secrets come first, so masking covers a whole chain of roles. They are gathered
  // before this slot is locked, so the mutexes of two slots are not held together.
  std::vector<std::string> secrets() const override {
    std::vector<std::string> out = source_ ? source_->secrets() : std::vector<std::string>{};
    std::lock_guard lock(slot_->mutex);
    out.insert(out.end(), slot_->secrets.begin(), slot_->secrets.end());
    return out;
  }

 private:
  // Runs through the slot's flight. It fetches, rejects a result that has already expired, then
  // stores the value and its secrets. On failure it falls back to the cached value with no margin:
  // keys with 30 seconds left are still returned, expired ones are not, and the failure is thrown
  // instead.
  Task<Credentials> refresh() {
    std::optional<TimedCredentials> fetched;
    std::exception_ptr failure;
    try {
      // No lock is held here, so cached() and secrets() stay usable while the fetch is under way.
      fetched = co_await fetch_();
      // Never handed out: every use would be refused, and every call would fetch them again.
      if (fetched->expiration && *fetched->expiration <= SystemClock::now())
        throw make_local_error("CredentialRetrievalError",
                               "Error when retrieving credentials from " + method_ +
                                   ": Credentials were refreshed, but the refreshed credentials are still expired.");
    } catch (...) {
      // Also catches the expired-result error thrown above, so that case may fall back to the
      // earlier credentials too.
      failure = std::current_exception();
    }
    if (failure) {
      // Credentials that are close to expiry but still valid outlive a failed refresh.
      if (auto c = cached(std::chrono::seconds(0))) co_return *c;
      std::rethrow_exception(failure);
    }
    // Taken after the last co_await, so the lock is not held across a suspension. Secrets and
    // value change under one lock: whoever reads the new value can already have its secrets
    // masked.
    std::lock_guard lock(slot_->mutex);
    std::vector<std::string> fresh;
    add_secrets(fresh, fetched->credentials);
    for (auto& s : fresh) slot_->secrets.push_back(std::move(s));
    while (slot_->secrets.size() > kMaxSecretsPerSource) slot_->secrets.pop_front();
    slot_->value = *fetched;
    co_return fetched->credentials;
  }

  // A value without an expiration is good for as long as the slot holds it. Reaching the limit
  // counts as expired: with expiry at 12:10 and a margin of five minutes, 12:05:00 already gives
  // none.
  std::optional<Credentials> cached(std::chrono::seconds margin) const {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->value) return std::nullopt;
    if (slot_->value->expiration && SystemClock::now() + margin >= *slot_->value->expiration) return std::nullopt;
    return slot_->value->credentials;
  }

  std::string method_;
  // The full cache key, endpoints included. source_key() nests it in the key of a role assumed
  // from this source.
  std::string key_;
  // Shared ownership keeps the slot usable after it was evicted or the cache was cleared.
  std::shared_ptr<Slot> slot_;
  // Owns copies of what it needs, because the Resolver that built it is gone by the time it runs.
  Fetch fetch_;
  // Null unless this is a role assumed from another source.
  std::shared_ptr<CredentialProvider> source_;
};

// True for the hosts a container credentials URL may name: loopback ones and the container
// services' own addresses.
bool allowed_container_host(std::string_view url) {
  // A URL that does not parse, or has a scheme other than http and https, is refused.
  auto parsed = qorv_core::net::parse_uri(url);
  if (!parsed) return false;
  const std::string scheme = lower(std::string(parsed->scheme()));
  if (scheme != "http" && scheme != "https") return false;
  std::string host = lower(std::string(parsed->encoded_host()));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The comparison is by text, so another spelling of the same address, such as "0:0:0:0:0:0:0:1",
  // does not match.
  if (host == "localhost" || host == "::1" || host == "169.254.170.2" || host == "169.254.170.23" ||
      host == "fd00:ec2::23")
    return true;
  if (parsed->host_type() == boost::urls::host_type::ipv4) return host.starts_with("127.");
  return false;
}

// Picks a source for the chain; one object per credential_chain() call.
class Resolver {
 public:
  // Keeps a reference to `args`, which must outlive this object, but a copy of `endpoints`, since
  // the lines below fill it in.
  Resolver(const CredentialArgs& args, const CredentialEndpoints& endpoints) : args_(args), endpoints_(endpoints) {
    // The SDKs' endpoint variables, where the caller gave none.
    if (!endpoints_.sts_url) endpoints_.sts_url = configured_endpoint("STS");
    if (!endpoints_.sso_portal_url) endpoints_.sso_portal_url = configured_endpoint("SSO");
    // Becomes part of each cache key, so credentials fetched through one endpoint or transport are
    // not served for another. Chains without a transport of the caller's share the word "own", and
    // with it their slots.
    endpoint_key_ =
        endpoints_.sts_url.value_or("") + "|" + endpoints_.sso_portal_url.value_or("") + "|" +
        endpoints_.container_url.value_or("") + "|" + endpoints_.imds_url.value_or("") + "|" +
        (endpoints.http_client ? std::to_string(reinterpret_cast<std::uintptr_t>(endpoints.http_client.get()))
                               : std::string("own"));
  }

  // A source that is not configured gives null and the next is tried; one that is configured
  // wrongly throws and ends the search.
  std::shared_ptr<CredentialProvider> resolve() {
    if (auto c =
            pair(given(args_.access_key_id), given(args_.secret_access_key), given(args_.session_token), "explicit"))
      return std::make_shared<StaticProvider>("explicit", std::move(*c));
    // A profile named in code passes over the environment's keys (a profile may still name them
    // as its credential_source).
    if (!given(args_.profile))
      if (auto c = from_environment()) return c;
    std::optional<std::string> profile = given(args_.profile);
    // Separates a profile that was asked for from the fallback "default". Only the first is an
    // error when missing; without a "default" the search simply moves on.
    const bool named = profile.has_value() || variable_value("AWS_PROFILE").has_value();
    if (!profile) profile = variable_value("AWS_PROFILE");
    if (!profile) profile = "default";
    load_files();
    // A profile may exist and still give no provider, for example when it sets just a region; the
    // search then continues below.
    if (!has_profile(*profile)) {
      if (named) throw make_local_error("ProfileNotFound", "The config profile (" + *profile + ") could not be found");
    } else if (auto p = from_profile(*profile, {})) {
      return p;
    }
    if (auto p = web_identity_from_environment()) return p;
    if (auto p = container()) return p;
    // Last because it needs no configuration: unless disabled it returns a provider, and whether a
    // metadata service answers shows up at get().
    if (auto p = instance()) return p;
    no_credentials();
  }

  // Loads the files itself, so it works without resolve(). The private get() does the same lookup
  // but relies on the files being loaded already.
  std::optional<std::string> profile_value(const std::string& name, const char* key) {
    load_files();
    if (auto v = value(find(credentials_, name), key)) return v;
    return value(config_profile(name), key);
  }

 private:
  // Serves both the chain and a credential_source of "Environment". Null means that neither key
  // variable is set.
  std::shared_ptr<CredentialProvider> from_environment() {
    if (auto c = pair(variable_value("AWS_ACCESS_KEY_ID"), variable_value("AWS_SECRET_ACCESS_KEY"),
                      variable_value("AWS_SESSION_TOKEN"), "env"))
      return std::make_shared<StaticProvider>("env", std::move(*c));
    return nullptr;
  }

  void load_files() {
    // The files are read once per Resolver, so its lookups agree with each other even if a file
    // changes meanwhile.
    if (loaded_) return;
    loaded_ = true;
    credentials_ = read_ini(home_file("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials"));
    for (auto& [name, section] : read_ini(home_file("AWS_CONFIG_FILE", "/.aws/config"))) {
      // Sections come in name order, so "default" is stored before "profile default", which
      // replaces it whole when both exist. Other names need their prefix: "[profile dev]" is
      // stored as "dev", while a bare "[dev]" in this file is ignored.
      if (name == "default")
        config_.try_emplace("default", section);
      else if (name.starts_with("profile "))
        config_[trim(std::string_view(name).substr(8))] = section;
      else if (name.starts_with("sso-session "))
        sso_sessions_[trim(std::string_view(name).substr(12))] = section;
    }
  }

  // The pointer refers into the map and stays good because the maps do not change once loaded.
  static const Section* find(const Sections& sections, const std::string& name) {
    const auto it = sections.find(name);
    return it == sections.end() ? nullptr : &it->second;
  }
  const Section* config_profile(const std::string& name) const { return find(config_, name); }
  bool has_profile(const std::string& name) const {
    return find(credentials_, name) != nullptr || config_profile(name) != nullptr;
  }

  // Credentials file first, then the config file.
  std::optional<std::string> get(const std::string& profile, const char* key) const {
    // The choice is made per key, so a profile may be spread over both files; where both set a
    // key, the credentials file wins.
    if (auto v = value(find(credentials_, profile), key)) return v;
    return value(config_profile(profile), key);
  }

  // Reads the credentials file directly and not through get(), so an ID from one file is not
  // paired with a secret from the other.
  std::shared_ptr<CredentialProvider> static_keys(const std::string& profile) const {
    if (auto c = pair(value(find(credentials_, profile), "aws_access_key_id"),
                      value(find(credentials_, profile), "aws_secret_access_key"),
                      value(find(credentials_, profile), "aws_session_token"), "shared-credentials-file"))
      return std::make_shared<StaticProvider>("shared-credentials-file", std::move(*c));
    return nullptr;
  }

  // The section may be null when the profile is not in the config file; value() then gives none
  // for each key.
  std::shared_ptr<CredentialProvider> config_keys(const std::string& profile) const {
    const Section* s = config_profile(profile);
    if (auto c = pair(value(s, "aws_access_key_id"), value(s, "aws_secret_access_key"), value(s, "aws_session_token"),
                      "config-file"))
      return std::make_shared<StaticProvider>("config-file", std::move(*c));
    return nullptr;
  }

  // The source a profile configures; none when it configures no credentials.
  std::shared_ptr<CredentialProvider> from_profile(const std::string& name, std::vector<std::string> visited) {
    // Tested first, so a profile with both a role and keys assumes the role. Its own keys then
    // matter only if it names itself as source_profile.
    if (get(name, "role_arn")) return assume_role(name, std::move(visited));
    // One of these settings is enough to choose SSO; sso() reports those that are missing instead
    // of moving on to other sources.
    if (get(name, "sso_session") || get(name, "sso_start_url") || get(name, "sso_account_id")) return sso(name);
    if (auto p = static_keys(name)) return p;
    // Comes after keys in the credentials file but before keys in the config file.
    if (auto command = get(name, "credential_process")) return process(*command);
    return config_keys(name);
  }

  // The profile's own region wins over the caller's, because this is the region STS is called in.
  // For a role it is that of the role's profile, not of its source.
  std::string region_for(const std::string& profile) const {
    if (auto r = get(profile, "region")) return *r;
    if (auto r = given(args_.region)) return *r;
    return "us-east-1";
  }

  // Checks the role's settings, finds the provider whose keys sign the call, and ties both
  // together. `visited` lists the profiles passed on the way here and ends a circle of source
  // profiles.
  std::shared_ptr<CredentialProvider> assume_role(const std::string& name, std::vector<std::string> visited) {
    const std::string role_arn = *get(name, "role_arn");
    const auto source_profile = get(name, "source_profile");
    const auto credential_source = get(name, "credential_source");
    const auto token_file = get(name, "web_identity_token_file");
    if (source_profile && credential_source)
      invalid_config("The profile \"" + name + "\" contains both source_profile and credential_source.");
    RoleRequest request;
    request.role_arn = role_arn;
    request.session_name = get(name, "role_session_name").value_or("");
    request.external_id = get(name, "external_id");
    request.region = region_for(name);
    request.global_endpoint = global_sts(request.region);
    if (auto d = get(name, "duration_seconds")) {
      char* end = nullptr;
      // The pointer tests refuse "abc", where nothing is read, and "900s", where something is left
      // over. A number too large for long is clamped by strtol and fails the range test.
      const long seconds = std::strtol(d->c_str(), &end, 10);
      if (end == d->c_str() || *end != '\0' || seconds < 900 || seconds > 43200)
        invalid_config("The duration_seconds of profile \"" + name +
                       "\" must be a number of seconds from 900 to 43200.");
      request.duration_seconds = static_cast<int>(seconds);
    }
    // The token file counts only when neither source setting is present; with one of them, the
    // role is assumed with that source's keys.
    if (!source_profile && !credential_source) {
      if (token_file) return web_identity(expand_home(*token_file), std::move(request));
      invalid_config("The profile \"" + name + "\" must specify either source_profile or credential_source.");
    }
    // Added before the source is looked up, so a deeper profile pointing back is found. With a
    // from b and b from a, the list is [a, b] when b names a, and loop() throws.
    visited.push_back(name);
    std::shared_ptr<CredentialProvider> source;
    if (credential_source) {
      source = named_source(*credential_source, name);
    } else if (*source_profile == name) {
      // A profile may be its own source when it holds keys of its own.
      source = static_keys(name);
      // from_profile() cannot be used here: it would see role_arn first and come back to this same
      // profile without end.
      if (!source) source = config_keys(name);
      if (!source) loop(*source_profile, visited);
    } else {
      if (std::find(visited.begin(), visited.end(), *source_profile) != visited.end()) loop(*source_profile, visited);
      if (!has_profile(*source_profile))
        throw make_local_error("ProfileNotFound", "The config profile (" + *source_profile + ") could not be found");
      // Recurses when the source is itself a role, giving a chain of providers that ends at one
      // which needs no other source.
      source = from_profile(*source_profile, visited);
      if (!source)
        invalid_config("The source_profile \"" + *source_profile +
                       "\" must specify either static credentials or an assume role configuration");
    }
    // The name is made with the provider and not per fetch, so its later refreshes use the same
    // one.
    if (request.session_name.empty())
      request.session_name = "botocore-session-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    // Uses the session name as configured, not the generated one: that holds the current time and
    // would give a new slot from one second to the next. The source's key is included, so the same
    // role reached with other keys is cached apart.
    const std::string key = "assume-role\n" + role_arn + "\n" + request.external_id.value_or("") + "\n" +
                            get(name, "role_session_name").value_or("") + "\n" +
                            std::to_string(request.duration_seconds.value_or(0)) + "\n" + request.region +
                            (request.global_endpoint ? " global" : "") + "\n" + source_key(*source);
    // A coroutine lambda reads its captures from the closure object, which must therefore outlive
    // the task. It does: it lives in the provider's fetch_, and the flight holds the provider.
    auto fetch = [source, request, endpoints = endpoints_, http = http()]() -> Task<TimedCredentials> {
      // Usually answered from the cache, as the provider's get() has just asked the same source.
      const Credentials signer = co_await source->get();
      co_return co_await fetch_assume_role(endpoints, http, signer, request);
    };
    // The source is handed over besides being captured, so the provider can ask it first and add
    // its secrets to its own.
    return make("assume-role", key, std::move(fetch), source);
  }

  [[noreturn]] static void loop(const std::string& source_profile, const std::vector<std::string>& visited) {
    std::string names;
    for (const auto& v : visited) names += (names.empty() ? "" : ", ") + v;
    // The SDK's InfiniteLoopConfigError is an InvalidConfigError; the error tables know the latter.
    throw make_local_error("InvalidConfigError",
                           "Infinite loop in credential configuration detected. Attempting to load from profile " +
                               source_profile + " which has already been visited. Visited profiles: [" + names + "]");
  }

  // A credential_source of a role profile.
  std::shared_ptr<CredentialProvider> named_source(const std::string& source, const std::string& profile) {
    // Reuses the steps of the chain, but null is an error here: the profile named this source, so
    // there is nothing to fall back to. The names are matched with their exact case.
    std::shared_ptr<CredentialProvider> p;
    if (source == "Environment") {
      p = from_environment();
    } else if (source == "EcsContainer") {
      p = container();
    } else if (source == "Ec2InstanceMetadata") {
      p = instance();
    } else {
      invalid_config("The credential_source \"" + source + "\" referenced in profile \"" + profile +
                     "\" is not valid. Use Environment, Ec2InstanceMetadata or EcsContainer.");
    }
    if (!p)
      throw make_local_error("CredentialRetrievalError", "Error when retrieving credentials from " + source +
                                                             ": No credentials found in credential_source referenced "
                                                             "in profile " +
                                                             profile);
    return p;
  }

  // Reads either form: a named sso_session section holding the start URL and region, or a profile
  // holding them itself. Missing settings are collected first, so that one error names them all.
  std::shared_ptr<CredentialProvider> sso(const std::string& name) {
    SsoRequest r;
    std::vector<std::string> missing;
    if (auto session = get(name, "sso_session")) {
      const Section* s = find(sso_sessions_, *session);
      if (s == nullptr)
        invalid_config("The profile \"" + name + "\" is configured to use the SSO token provider but the \"" +
                       *session + "\" sso_session configuration does not exist.");
      r.cache_key = *session;
      r.start_url = value(s, "sso_start_url").value_or("");
      // With a session, URL and region come from its section alone; the same settings in the
      // profile are not consulted.
      r.sso_region = value(s, "sso_region").value_or("");
      if (r.start_url.empty()) missing.push_back("sso_start_url");
      if (r.sso_region.empty()) missing.push_back("sso_region");
    } else {
      r.start_url = get(name, "sso_start_url").value_or("");
      r.sso_region = get(name, "sso_region").value_or("");
      r.cache_key = r.start_url;
      if (r.start_url.empty()) missing.push_back("sso_start_url");
      if (r.sso_region.empty()) missing.push_back("sso_region");
    }
    // The account and role belong to the profile in both forms, so several profiles can share one
    // session.
    r.account_id = get(name, "sso_account_id").value_or("");
    r.role_name = get(name, "sso_role_name").value_or("");
    if (r.account_id.empty()) missing.push_back("sso_account_id");
    if (r.role_name.empty()) missing.push_back("sso_role_name");
    if (!missing.empty()) {
      std::string names;
      for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
      invalid_config("The profile \"" + name +
                     "\" is configured to use SSO but is missing required configuration: " + names);
    }
    // Without HOME the directory is relative to the working directory: "./.aws/sso/cache".
    auto home = variable_value("HOME");
    r.cache_dir = (home ? *home : std::string(".")) + "/.aws/sso/cache";
    // Holds all the fields of the request, so profiles that differ in just the account or the role
    // get separate slots.
    const std::string key = "sso\n" + r.cache_key + "\n" + r.start_url + "\n" + r.sso_region + "\n" + r.account_id +
                            "\n" + r.role_name + "\n" + r.cache_dir;
    // fetch_sso() takes the request and endpoints by reference; they refer to the captured copies,
    // which live as long as the provider.
    return make("sso", key, [r, endpoints = endpoints_, http = http()]() { return fetch_sso(endpoints, http, r); });
  }

  // The command text alone names the source, so two profiles with the same command share one
  // result.
  std::shared_ptr<CredentialProvider> process(const std::string& command) {
    const auto limit = endpoints_.process_timeout;
    return make("custom-process", "process\n" + command, [command, limit]() { return fetch_process(command, limit); });
  }

  std::shared_ptr<CredentialProvider> web_identity(std::string token_file, RoleRequest request) {
    if (request.session_name.empty())
      request.session_name = "botocore-session-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    const std::string key = "web-identity\n" + token_file + "\n" + request.role_arn + "\n" + request.region +
                            (request.global_endpoint ? " global" : "");
    return make("assume-role-with-web-identity", key, [token_file, request, endpoints = endpoints_, http = http()]() {
      return fetch_web_identity(endpoints, http, token_file, request);
    });
  }

  std::shared_ptr<CredentialProvider> web_identity_from_environment() {
    auto token_file = variable_value("AWS_WEB_IDENTITY_TOKEN_FILE");
    auto role_arn = variable_value("AWS_ROLE_ARN");
    // Both variables are needed. With just one, the search goes on to the container source.
    if (!token_file || !role_arn) return nullptr;
    RoleRequest request;
    request.role_arn = *role_arn;
    request.session_name = variable_value("AWS_ROLE_SESSION_NAME").value_or("");
    // Uses the region of the profile the chain looked at, even though that profile gave no
    // credentials.
    request.region = region_for(given(args_.profile).value_or(variable_value("AWS_PROFILE").value_or("default")));
    request.global_endpoint = global_sts(request.region);
    return web_identity(expand_home(*token_file), std::move(request));
  }

  std::shared_ptr<CredentialProvider> container() {
    std::string url;
    if (auto relative = variable_value("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
      if (relative->front() != '/') *relative = "/" + *relative;
      url = endpoints_.container_url.value_or("http://169.254.170.2") + *relative;
    } else if (auto full = variable_value("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
      // Only the full URL needs this check, since for the relative form the host comes from the
      // endpoint settings or the default.
      if (!allowed_container_host(*full))
        invalid_config(
            "Unsupported host in AWS_CONTAINER_CREDENTIALS_FULL_URI. Can only retrieve metadata from a "
            "loopback address or 169.254.170.2, 169.254.170.23 or fd00:ec2::23.");
      url = *full;
    } else {
      return nullptr;
    }
    auto token_file = variable_value("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
    auto token = variable_value("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    // The token goes in as a hash, so the key does not carry its text. For a token file the path
    // is used, not the content, so a rotated token keeps its slot.
    const std::string key = "container\n" + url + "\n" + token_file.value_or("") + "\n" +
                            std::to_string(std::hash<std::string>{}(token.value_or("")));
    return make("container-role", key, [url, token_file, token, endpoints = endpoints_, http = http()]() {
      // The token file, when set, wins over the token variable.
      std::optional<std::string> authorization = token;
      if (token_file) {
        // Read at each fetch: the agent rotates it.
        std::ifstream in(*token_file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // Line breaks at the end are cut because fetch_container() refuses a value holding CR or
        // LF: "abc\n" is sent as "abc".
        std::string t = text.str();
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        // Thrown while refresh() calls the closure inside its try block, so it counts as a failed
        // refresh and cached credentials that are still valid can stand in.
        if (!in || t.empty())
          throw make_local_error("CredentialRetrievalError",
                                 "Error when retrieving credentials from container-role: the authorization token file "
                                 "cannot be read.");
        authorization = std::move(t);
      }
      return fetch_container(endpoints, http, url, std::move(authorization));
    });
  }

  std::shared_ptr<CredentialProvider> instance() {
    // "TRUE" and "True" also disable the source; other values such as "1" do not.
    if (lower(variable_value("AWS_EC2_METADATA_DISABLED").value_or("")) == "true") return nullptr;
    // A copy, so the default address is set for this source alone. endpoint_key_ was built before
    // that, which is why the address also goes into the key below.
    CredentialEndpoints endpoints = endpoints_;
    if (!endpoints.imds_url) endpoints.imds_url = metadata_endpoint();
    return make("iam-role", "imds\n" + *endpoints.imds_url,
                [endpoints, http = http()]() { return fetch_instance(endpoints, http); });
  }

  // True when STS is to be called at its global endpoint for `region`.
  bool global_sts(const std::string& region) const {
    // An STS URL that was set, by the caller or through the environment, rules out the global
    // endpoint.
    return !endpoints_.sts_url && sts_legacy_endpoints() && legacy_global_sts_region(region);
  }

  // Builds a new provider on a slot that may already hold credentials: the same source resolved
  // again finds the earlier value and does not fetch.
  std::shared_ptr<CredentialProvider> make(std::string method, const std::string& key, Fetch fetch,
                                           std::shared_ptr<CredentialProvider> source = nullptr) {
    std::string full_key = key + "\n" + endpoint_key_;
    auto slot = slot_for(full_key, endpoints_.http_client);
    return std::make_shared<RefreshingProvider>(std::move(method), std::move(full_key), std::move(slot),
                                                std::move(fetch), std::move(source));
  }

  // The transport of the network sources: the caller's, else one made on first need.
  std::shared_ptr<net::HttpClient> http() {
    // Made at most once per Resolver, so a role and the source it is assumed from use the same
    // client. Static keys and credential_process do not ask for it.
    if (!http_) http_ = endpoints_.http_client ? endpoints_.http_client : std::make_shared<net::HttpClient>();
    return http_;
  }

  // Names a source inside the cache key of a role assumed from it: a digest of static keys (other
  // keys are another source), the cache key of a temporary source.
  static std::string source_key(const CredentialProvider& source) {
    // The braces mark where the nested key begins and ends, as that key has several lines of its
    // own.
    if (const auto* refreshing = dynamic_cast<const RefreshingProvider*>(&source)) return "{" + refreshing->key() + "}";
    std::string joined;
    // The line break after each part keeps different splits apart: "ab", "c" joins to "ab\nc\n",
    // but "a", "bc" to "a\nbc\n". The hash then keeps the secrets themselves out of the cache key.
    for (const auto& s : source.secrets()) joined += s + "\n";
    return std::string(source.method()) + ":" + std::to_string(std::hash<std::string>{}(joined));
  }

  const CredentialArgs& args_;
  CredentialEndpoints endpoints_;
  std::shared_ptr<net::HttpClient> http_;
  std::string endpoint_key_;
  bool loaded_ = false;
  Sections credentials_;
  Sections config_;
  Sections sso_sessions_;
};

}  // namespace aws_credentials_detail

using namespace aws_credentials_detail;

// The Resolver ends with this statement. The provider outlives it because the fetch closures
// copied the endpoints, request and client.
std::shared_ptr<CredentialProvider> credential_chain(const CredentialArgs& args, const CredentialEndpoints& endpoints) {
  return Resolver(args, endpoints).resolve();
}

// Waits for the first get() and returns its result. The provider is a local, so it lives until
// run_sync() is done.
Credentials resolve_credentials(const CredentialArgs& args, const CredentialEndpoints& endpoints) {
  auto provider = credential_chain(args, endpoints);
  return qorv_core::run_sync([&] { return provider->get(); });
}

// Tries the argument, the two variables, then the profile's setting. None means that no region was
// found, including when the profile does not exist, which is not an error here.
std::optional<std::string> resolve_region(const std::optional<std::string>& given_region,
                                          const std::optional<std::string>& profile) {
  if (auto r = given(given_region)) return r;
  if (auto r = variable_value("AWS_REGION")) return r;
  if (auto r = variable_value("AWS_DEFAULT_REGION")) return r;
  const std::string name = given(profile).value_or(variable_value("AWS_PROFILE").value_or("default"));
  CredentialArgs args;
  // Used here just to read the files, hence the empty arguments. `args` is declared before it
  // because the Resolver keeps a reference to it.
  Resolver resolver(args, {});
  return resolver.profile_value(name, "region");
}

// Providers already handed out keep their slots and the credentials in them; chains resolved from
// now on start with empty slots.
void clear_credential_cache() {
  std::lock_guard lock(registry_mutex);
  registry().clear();
  registry_order().clear();
}

}  // namespace qorv_zavodizod::provider_clients::aws
