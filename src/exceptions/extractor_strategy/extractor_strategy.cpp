/*
 * Resolves a raw error into a coded one by running ordered stages, each pairing an extractor with
 * a lookup table. Concrete strategies override the extractors and tables; the base supplies the
 * stage order, the table lookups, the regex matching and the final build. The extracted value
 * selects a factory and also travels into the built error as debug information. Building then adds
 * a retry delay where the error is retryable, and finally lets a lasting proxy refusal override
 * the recovery advice. Compiled patterns are shared across calls in a mutex-guarded cache.
 */
#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

#include "bounded_regex/bounded_regex.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "qorv_core/net/errors.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

namespace json = boost::json;

// An empty class name is passed on as absent, not as an empty string.
CodedError no_organization_factory(const std::string& class_name, std::exception_ptr error, DebugInfo debug_info) {
  return CodedError::of(ProviderAuthError::no_organization(
      class_name.empty() ? std::nullopt : std::optional(class_name), std::move(debug_info), std::move(error)));
}

// ---- tables ------------------------------------------------------------------------------

ErrorMapping::ErrorMapping(std::initializer_list<Entry> entries) {
  // Going through set means a repeated key keeps its first position but takes the last factory.
  for (const auto& [key, factory] : entries) set(key, factory);
}

// Scans linearly because entries keep their insertion order, which message patterns depend on. A
// null result means no entry.
ErrorFactory ErrorMapping::find(const MappingKey& key) const {
  for (const auto& [k, factory] : entries_)
    if (k == key) return factory;
  return nullptr;
}

// Strings look up string keys and whole numbers integer keys: 429 and 429.0 both find the entry
// for 429, but the string "429" does not. Booleans find nothing, so true cannot pass for 1.
ErrorFactory ErrorMapping::find(const json::value& value) const {
  if (value.is_string()) return find(MappingKey(std::string(value.get_string())));
  if (value.is_bool()) return nullptr;
  if (auto i = detail::as_integer(value)) return find(MappingKey(*i));
  return nullptr;
}

// Replaces in place when the key exists, so overriding an entry does not change the order in which
// patterns are tried.
void ErrorMapping::set(MappingKey key, ErrorFactory factory) {
  for (auto& [k, f] : entries_) {
    if (k == key) {
      f = factory;
      return;
    }
  }
  entries_.emplace_back(std::move(key), factory);
}

// Works on a copy, leaving the shared static table untouched. On a common key the factory from
// extra wins, and new keys go to the end.
ErrorMapping ErrorMapping::extended(const ErrorMapping& extra) const {
  ErrorMapping out = *this;
  for (const auto& [k, f] : extra) out.set(k, f);
  return out;
}

// Default status table, used by strategies that do not supply their own and as a base for extended
// ones.
const ErrorMapping& HTTP_STATUS_TO_EXCEPTION_MAP() {
  static const ErrorMapping m{
      {404, factory_of<ModelNotFoundError>()},
      {400, factory_of<ProviderInvalidArgsError>()},
      {401, factory_of<ProviderAuthError>()},
      {402, factory_of<ProviderAuthError>()},
      {403, factory_of<ProviderAuthError>()},
      {429, factory_of<ProviderRateLimitError>()},
      {500, factory_of<ProviderInternalError>()},
      {503, factory_of<ProviderOverloadedError>()},
      {422, factory_of<ProviderInvalidArgsError>()},
      {static_cast<std::int64_t>(ExtendedHTTPStatus::SERVICE_OVERLOADED), factory_of<ProviderOverloadedError>()},
  };
  return m;
}

// ---- values ------------------------------------------------------------------------------

bool is_falsy(const json::value& value) noexcept {
  // Follows truthiness by content: null, false, zero and empty strings or containers are falsy,
  // while the string "0" is not.
  switch (value.kind()) {
    case json::kind::null: return true;
    case json::kind::bool_: return !value.get_bool();
    case json::kind::int64: return value.get_int64() == 0;
    case json::kind::uint64: return value.get_uint64() == 0;
    case json::kind::double_: return value.get_double() == 0.0;
    case json::kind::string: return value.get_string().empty();
    case json::kind::array: return value.get_array().empty();
    case json::kind::object: return value.get_object().empty();
  }
  return false;
}

namespace detail {

// Accepting null lets callers chain lookups without a check between them. The result points into
// the given value and is valid only while that value is unchanged.
const json::value* member(const json::value* value, std::string_view key) noexcept {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->get_object().if_contains(key);
}

std::optional<std::int64_t> as_integer(const json::value& value) noexcept {
  switch (value.kind()) {
    case json::kind::int64: return value.get_int64();
    case json::kind::uint64:
      // Values above INT64_MAX have no signed equivalent, so they are rejected before the cast.
      if (value.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(value.get_uint64());
    case json::kind::double_: {
      double d = value.get_double();
      // The bounds lie just inside the 64-bit range, about 9.22e18, because casting a double
      // outside it is undefined. Writing the test as a negated range also rejects NaN, which fails
      // both comparisons.
      if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
      auto i = static_cast<std::int64_t>(d);
      // Round trip to detect fractions: 429.5 truncates to 429, which differs from 429.5, so there
      // is no integer.
      if (static_cast<double>(i) != d) return std::nullopt;
      return i;
    }
    default: return std::nullopt;
  }
}

utils::HeaderList headers_from_json(const json::value& value) {
  utils::HeaderList out;
  if (!value.is_object()) return out;
  for (const auto& kv : value.get_object())
    if (kv.value().is_string()) out.emplace_back(std::string(kv.key()), std::string(kv.value().get_string()));
  return out;
}

}  // namespace detail

// ---- patterns ----------------------------------------------------------------------------

namespace {

// Owns the PCRE2 code and frees it once. Instances are shared by pointer because a copied struct
// would free the same code twice. After compile, either code is set or error holds the reason.
struct CompiledPattern {
  pcre2_code* code = nullptr;
  std::string error;
  ~CompiledPattern() {
    if (code != nullptr) pcre2_code_free(code);
  }
};

std::shared_ptr<const CompiledPattern> compile(std::string_view pattern) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const CompiledPattern>> cache;
  // Held through compilation too, so two threads asking for the same new pattern compile it once.
  // Entries are not evicted, which suits a fixed set of table patterns.
  std::lock_guard lock(mutex);
  std::string key(pattern);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto compiled = std::make_shared<CompiledPattern>();
  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  // Makes line feed the newline regardless of how PCRE2 was built. Dot-all is not set, so a
  // leading .* stops at the first line feed.
  pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE offset = 0;
  // Anchoring requires a match to begin at the first byte, though it may end early. The
  // invalid-UTF option lets messages with broken byte sequences be searched instead of failing the
  // match.
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_ANCHORED | PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err,
                                 &offset, ctx);
  pcre2_compile_context_free(ctx);
  if (compiled->code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(err, buffer, sizeof buffer);
    compiled->error = fmt::format("{} at offset {}", reinterpret_cast<const char*>(buffer), offset);
  } else {
    bounded_regex::jit_compile(compiled->code);
  }
  // Failed compilations are cached as well, so a bad pattern reports the same error without being
  // compiled again.
  cache.emplace(std::move(key), compiled);
  return compiled;
}

// Bounds the text handed to the regex engine. If a three-byte character starts one byte before the
// limit, the byte at the limit is a continuation byte, so the cut moves back one and drops that
// character whole.
std::string_view capped(std::string_view message) {
  if (message.size() <= MESSAGE_MATCH_MAX_BYTES) return message;
  std::size_t n = MESSAGE_MATCH_MAX_BYTES;
  // Keep whole UTF-8 sequences.
  while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
  return message.substr(0, n);
}

}  // namespace

// Throws ValueError for a pattern that does not compile or a match that ends in an engine error,
// so false means a real non-match.
bool match_message_pattern(std::string_view pattern, std::string_view message) {
  auto compiled = compile(pattern);
  if (compiled->code == nullptr)
    throw qorv_core::ValueError(fmt::format("Invalid message pattern: {}", compiled->error));
  std::string_view text = capped(message);
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  int rc = pcre2_match(compiled->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                       bounded_regex::match_context());
  pcre2_match_data_free(md);
  // Match data has room for one offset pair, so a pattern that also captured groups returns 0
  // rather than a positive count. Zero is therefore still a match.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(rc, buffer, sizeof buffer);
  throw qorv_core::ValueError(fmt::format("Message pattern match failed: {}", reinterpret_cast<const char*>(buffer)));
}

// ---- strategy ----------------------------------------------------------------------------

const ErrorMapping& BaseExtractionStrategy::response_detail_mapping() const {
  static const ErrorMapping m;
  return m;
}
const ErrorMapping& BaseExtractionStrategy::message_pattern_mapping() const {
  static const ErrorMapping m;
  return m;
}
const ErrorMapping& BaseExtractionStrategy::status_code_mapping() const {
  static const ErrorMapping m = HTTP_STATUS_TO_EXCEPTION_MAP();
  return m;
}
const ErrorMapping& BaseExtractionStrategy::exception_mapping() const {
  static const ErrorMapping m;
  return m;
}

std::optional<CodedError> BaseExtractionStrategy::parse(const RawError& error, const std::string& class_name) const {
  return _run_resolution_stages(error, class_name);
}

// Tries the stages in order and returns the first error built. If a 503 carries no known detail or
// message, the status stage settles it and the exception name is not consulted. An extractor that
// throws just skips its stage. With no hit, the default factory is used if present; otherwise the
// result is empty.
std::optional<CodedError> BaseExtractionStrategy::_run_resolution_stages(const RawError& error,
                                                                         const std::string& class_name) const {
  for (const ResolutionStage& stage : _get_resolution_stages()) {
    std::optional<json::value> value;
    try {
      value = stage.extract(error);
    } catch (...) {
      continue;
    }
    if (!value || value->is_null()) continue;
    DebugInfo kwargs;
    // Stored under the stage's own name, which _map_error uses to read it back.
    kwargs.set(std::string(stage.resolver_type.value()), std::move(*value));
    static const ErrorMapping empty;
    if (auto built = _map_error(error, class_name, stage.resolver_type, stage.mapping ? *stage.mapping : empty,
                                std::move(kwargs)))
      return built;
  }
  if (ErrorFactory factory = default_error_factory()) return _build_error(factory, error, class_name, {});
  return std::nullopt;
}

// The lambdas capture this and the stages store table addresses, so the list must not outlive the
// strategy, and the mapping accessors must return references to lasting objects.
std::vector<ResolutionStage> BaseExtractionStrategy::_get_resolution_stages() const {
  auto text = [](std::optional<std::string> s) -> std::optional<json::value> {
    if (!s) return std::nullopt;
    return json::value(json::string(*s));
  };
  return {
      {ErrorResolverType::RESPONSE_DETAIL, [this, text](const RawError& e) { return text(_extract_response_detail(e)); },
       &response_detail_mapping()},
      {ErrorResolverType::MESSAGE_PATTERN, [this, text](const RawError& e) { return text(_match_message_pattern(e)); },
       &message_pattern_mapping()},
      {ErrorResolverType::STATUS_CODE, [this](const RawError& e) { return _extract_status_code(e); },
       &status_code_mapping()},
      {ErrorResolverType::EXCEPTION_NAME,
       [this](const RawError& e) { return std::optional<json::value>(json::string(_extract_exception_name(e))); },
       &exception_mapping()},
  };
}

// Returns the pattern itself, not the matched text, because the pattern is the key the table is
// searched with next. The first match in table order wins. Exceptions from reading the message or
// matching are swallowed and count as no match.
std::optional<std::string> BaseExtractionStrategy::_match_message_pattern(const RawError& error) const {
  try {
    std::string message = _extract_message(error);
    for (const auto& [key, factory] : message_pattern_mapping()) {
      const auto* pattern = std::get_if<std::string>(&key);
      // A key that is not a string ends the scan, leaving later patterns untried.
      if (pattern == nullptr) return std::nullopt;
      if (match_message_pattern(*pattern, message)) return *pattern;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::string> BaseExtractionStrategy::_extract_response_detail(const RawError&) const {
  return std::nullopt;
}

std::string BaseExtractionStrategy::_extract_message(const RawError& error) const { return error.view.what(); }

std::optional<json::value> BaseExtractionStrategy::_extract_status_code(const RawError&) const {
  return std::nullopt;
}

utils::HeaderList BaseExtractionStrategy::_extract_headers(const RawError&) const { return {}; }

std::string BaseExtractionStrategy::_extract_exception_name(const RawError& error) const {
  return error.view.qualified_type;
}

std::optional<CodedError> BaseExtractionStrategy::_map_error(const RawError& error, const std::string& class_name,
                                                             ErrorResolverType resolver_type,
                                                             const ErrorMapping& mapping, DebugInfo kwargs) const {
  const json::value* value = kwargs.find(resolver_type.value());
  // A zero status or empty string counts as no information, so resolution goes on to the next
  // stage.
  if (value == nullptr || is_falsy(*value)) return std::nullopt;
  // Looked up before kwargs is moved below, since value points into it.
  ErrorFactory factory = mapping.find(*value);
  if (factory == nullptr) return std::nullopt;
  return _build_error(factory, error, class_name, std::move(kwargs));
}

namespace {

// The proxy's refusal behind a raw error (the raw error itself or one of its causes) that another
// attempt would meet again: refused or missing credentials, a refused tunnel, unusable settings.
std::optional<qorv_core::net::ProxyError> lasting_proxy_refusal(std::exception_ptr error) {
  // Rethrowing is how the type behind an exception_ptr is inspected. The limit of eight levels
  // stops a long or circular chain of causes.
  for (int depth = 0; error && depth < 8; ++depth) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const qorv_core::net::ProxyError& e) {
      // The first proxy error found decides: a retryable one ends the search with no refusal. The
      // copy returned stays valid after the handler exits.
      if (!e.retryable()) return e;
      return std::nullopt;
    } catch (const qorv_core::BaseError& e) {
      // An explicit cause is preferred; the nested exception is used only when there is none.
      next = e.cause();
      if (!next)
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
    } catch (const std::exception& e) {
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
    } catch (...) {
    }
    error = next;
  }
  return std::nullopt;
}

}  // namespace

CodedError BaseExtractionStrategy::_build_error(ErrorFactory error_factory, const RawError& error,
                                                const std::string& class_name, DebugInfo debug_info) const {
  CodedError built = error_factory(class_name, error.error, std::move(debug_info));
  // Must come before the refusal check, whose set_recovery replaces the recovery info, including a
  // delay added here.
  _apply_retry_after(built, error);
  // The error keeps its kind; a proxy's refusal is not retried, and says what the proxy refused
  // instead of the kind's "try again later".
  if (auto refusal = lasting_proxy_refusal(error.error)) {
    built->set_recovery(RecoveryInfo{{"retryable", false}});
    if (refusal->message()) built->set_message(*refusal->message());
  }
  return built;
}

// Adds retry_after_seconds when the error is marked retryable, its status is one of
// RETRY_AFTER_STATUS_CODES and the headers give a delay. In other cases, or if an extractor
// throws, the built error is left as it was.
void BaseExtractionStrategy::_apply_retry_after(CodedError& built, const RawError& error) const {
  const RecoveryInfo& recovery = built->recovery();
  const json::value* retryable = recovery.if_contains("retryable");
  if (recovery.empty() || retryable == nullptr || is_falsy(*retryable)) return;
  std::optional<std::int64_t> seconds;
  try {
    auto status = _extract_status_code(error);
    if (!status) return;
    auto code = status->is_bool() ? std::nullopt : detail::as_integer(*status);
    if (!code || std::find(std::begin(RETRY_AFTER_STATUS_CODES), std::end(RETRY_AFTER_STATUS_CODES), *code) ==
                     std::end(RETRY_AFTER_STATUS_CODES))
      return;
    seconds = utils::parse_retry_after(_extract_headers(error));
  } catch (...) {
    return;
  }
  if (!seconds) return;
  // Edits a copy, so the other recovery fields survive when the set is replaced.
  RecoveryInfo updated = recovery;
  updated["retry_after_seconds"] = *seconds;
  built->set_recovery(std::move(updated));
}

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
