// AnthropicLMInvoker: construction, client, builtin configuration, message formatting and the
// provider calls.
#include "qorv_zavodizod/lm_invoker/anthropic_lm_invoker.hpp"

#include <algorithm>
#include <future>

#include "lm_invoker/copied_client.hpp"
#include "lm_invoker/provider_descriptor.hpp"
#include "lm_invoker/settings_reader.hpp"
#include "lm_invoker/wire.hpp"
#include "provider_clients/anthropic/client.hpp"
#include "provider_clients/api_key.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/operations/anthropic_file_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/anthropic_skill_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/anthropic_batch_operations.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
// Last: it declares lm_invoker::schema, which the headers above must not see.
#include "keys.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
namespace an = provider_clients::anthropic;
using utils::AnyMap;
using utils::Value;
using zs::NativeTool;
using zs::NativeToolType;

namespace anthropic_lm_invoker_detail {

// Raised by _build_config. A response schema is sent as one forced tool that takes over `tools`
// and `tool_choice`, so it cannot share a request with other tools, and _build_config refuses it
// alongside thinking as well.
constexpr std::string_view kSchemaWithToolsOrThinking =
    "The `response_schema` parameter is not compatible with `tools` or `thinking`. Remove `response_schema`, or "
    "remove `tools` and `thinking`, then retry.";
// Lower bound on the budget, applied at construction by _build_thinking_config. The upper bound
// depends on the `max_tokens` of a request, so check_thinking_budget applies it per call.
constexpr std::string_view kBudgetTooLow =
    "The thinking `budget_tokens` must be greater than or equal to 1024. Increase `budget_tokens` to at least 1024 "
    "and retry.";
constexpr std::string_view kBlankSkillId =
    "Skill id must be a non-empty value for skill tools. Provide a skill id and retry.";

// Folds a missing value, a value that is not a string and an empty string into one result, so
// callers that must tell them apart have to look at `v` themselves. The view points into `*v` and
// must not outlive it.
std::string_view text_or_empty(const Value* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view{};
}

// An empty string counts as blank, because the loop finds no character to object to.
bool is_blank(std::string_view s) {
  for (const char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// Sets `key` keeping its position when present, appending otherwise.
void merge_options(json::object& entry, const AnyMap& options) {
  // Options are written over what the entry already holds, so a caller's option wins over a
  // default set earlier under the same key.
  for (const auto& [k, v] : options) entry[k] = v.to_json();
}

// "image" for an image MIME type, "document" for any other.
std::string_view block_kind(std::string_view mime_type) {
  // With no slash, `find` gives npos and the whole string is compared, so a bare "image" is still
  // an image. "application/pdf" compares "application" and falls to document.
  const auto slash = mime_type.find('/');
  return mime_type.substr(0, slash) == zs::AttachmentType::IMAGE.value() ? zs::AttachmentType::IMAGE.value()
                                                                         : zs::AttachmentType::DOCUMENT.value();
}

// The media type without parameters, lower-cased ("image/JPG; x=1" gives "image/jpg").
std::string bare_media_type(std::string_view mime_type) {
  // The cut at ';' can leave blanks behind: "text/plain ; charset=utf-8" first gives "text/plain "
  // and the loop then trims it to "text/plain". Without a ';' the whole string is kept.
  std::string out(mime_type.substr(0, mime_type.find(';')));
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  // Letters are folded by hand for ASCII alone, so the result does not depend on the process
  // locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The image media types the API takes as base64 sources.
constexpr std::string_view kImageMediaTypes[] = {"image/jpeg", "image/png", "image/gif", "image/webp"};
// Documents sent as plain text besides text/*.
constexpr std::string_view kTextApplicationTypes[] = {"application/json", "application/xml", "application/yaml",
                                                      "application/x-yaml"};

bool is_text_media_type(std::string_view type) {
  // Any text subtype qualifies, such as "text/csv" or "text/html". The argument must already have
  // gone through bare_media_type, since the comparisons below are exact and case-sensitive.
  if (type.starts_with("text/")) return true;
  for (const auto t : kTextApplicationTypes)
    if (t == type) return true;
  return false;
}

// Well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF refused).
bool is_utf8(std::string_view s) {
  // Each round decodes one code point: the lead byte gives the sequence length and its high bits,
  // and the continuation bytes add six bits each. For C3 A9 the lead leaves 0x03 with one byte to
  // follow, and (0x03 << 6) | 0x29 gives 0xE9.
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    char32_t min = 0;
    char32_t c = b;
    if (b < 0x80) {
      extra = 0;
    } else if ((b >> 5) == 0x6) {
      // `min` is the smallest value that needs this sequence length. It is compared after decoding
      // to catch overlong forms.
      extra = 1, min = 0x80, c = b & 0x1F;
    } else if ((b >> 4) == 0xE) {
      extra = 2, min = 0x800, c = b & 0x0F;
    } else if ((b >> 3) == 0x1E) {
      extra = 3, min = 0x10000, c = b & 0x07;
    } else {
      // Continuation bytes in lead position (0x80 to 0xBF) and bytes from 0xF8 up match no lead
      // pattern.
      return false;
    }
    // The sequence needs `extra` bytes after position i. A final lone C3 leaves 1 byte with extra
    // 1, so it is refused before the loop below could read past the end. The subtraction cannot
    // wrap, as i is less than the size here.
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto n = static_cast<unsigned char>(s[i + k]);
      if ((n >> 6) != 0x2) return false;
      c = (c << 6) | (n & 0x3F);
    }
    // C0 AF decodes to 0x2F, below its minimum of 0x80. ED A0 80 decodes to 0xD800, a surrogate.
    // F4 90 80 80 decodes to 0x110000, past the last code point.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Being noreturn lets _parse_attachment call this in its last branch and still use `source`
// afterwards as set on all the paths that get there.
[[noreturn]] void unsupported_attachment(std::string_view mime_type) {
  throw exceptions::ZavodizodValueError(
      "Unsupported attachment type for the Anthropic API: " + qorv_core::pyrepr::quote(mime_type) +
      ". Supported: images (image/jpeg, image/png, image/gif, image/webp), PDF documents (application/pdf) and "
      "plain text (text/*, UTF-8). Convert the attachment to a supported format and retry.");
}

}  // namespace anthropic_lm_invoker_detail

using namespace anthropic_lm_invoker_detail;

// ---------------------------------------------------------------- construction

const InvokerClassInfo& AnthropicLMInvoker::static_class_info() {
  // A function-local static is built once, on first use, and its initialization is thread-safe.
  // The function must not need an instance, because the constructor passes the result to the base
  // class before any member exists.
  static const InvokerClassInfo info = [] {
    InvokerClassInfo i;
    i.class_name = "AnthropicLMInvoker";
    i.supported_attachments = {zs::AttachmentType::DOCUMENT, zs::AttachmentType::IMAGE};
    i.supported_url_attachments = {zs::AttachmentType::DOCUMENT, zs::AttachmentType::IMAGE};
    i.supported_native_tools = {NativeToolType::CODE_INTERPRETER, NativeToolType::SKILL, NativeToolType::WEB_SEARCH};
    i.required_config = {{AKey::MAX_TOKENS.value(), DEFAULT_MAX_TOKENS}};
    // The nested braces build an object, so the default is a cache control entry whose one member
    // is its type, ephemeral.
    i.default_config = {{AKey::CACHE_CONTROL.value(), {{AKey::TYPE.value(), AInputType::EPHEMERAL.value()}}}};
    i.persistent_client = true;
    return i;
  }();
  return info;
}

// The order in the body matters: client arguments are assembled and the key checked, then
// `clients_` gets its state, then _build_config runs, and registration comes last. _build_config
// reads `clients_.client_kwargs` and `_model_id`, so it cannot move above those assignments.
AnthropicLMInvoker::AnthropicLMInvoker(ConstructKey key, Options options)
    : BaseLMInvoker(key, static_class_info(),
                    zs::ModelId{zs::ModelProvider::ANTHROPIC, std::move(options.model_name), std::nullopt},
                    std::move(options.base)),
      clients_([this] { return _create_client(); }),
      thinking_(BaseLMInvoker::thinking()) {
  // The client layer is compiled into this library, so there is no optional package to check.
  AnyMap kwargs;
  // An absent key or timeout is stored as a null value rather than left out, so both names are
  // present in the arguments whatever the caller supplied.
  kwargs.set(std::string(AKey::API_KEY.value()), options.api_key ? Value(*options.api_key) : Value());
  kwargs.set(std::string(AKey::TIMEOUT.value()), retry_config().timeout ? Value(*retry_config().timeout) : Value());
  kwargs.set(std::string(AKey::MAX_RETRIES.value()), Value(constants::INVOKER_PROPAGATED_MAX_RETRIES));
  // Caller arguments go in after the three defaults, so a `model_kwargs` entry named like one of
  // them replaces it. The key check below therefore sees the final values.
  if (options.model_kwargs)
    for (const auto& [name, value] : *options.model_kwargs) kwargs.set(name, value);
  provider_clients::check_client_key(kwargs, an::API_KEY_VARIABLE, an::DEFAULT_BASE_URL);
  // This moves the map away, so later steps must read the arguments from `clients_.client_kwargs`.
  clients_.client_kwargs = std::move(kwargs);
  clients_.client_config = client_config();
  clients_._model_id = _model_id;
  // The configuration (and the adaptive-thinking question it may ask) comes before the client.
  _build_config();
  // Registration is left to the end so that a configuration refused by _build_config throws before
  // this invoker's client is registered.
  clients_._register_client();
}

// The copy takes over the finished thinking settings and does not run _build_config, so copying
// asks the service no adaptive-thinking question. The client factory captures the new `this`;
// reusing the source's lambda would tie the copy to the lifetime of the source.
AnthropicLMInvoker::AnthropicLMInvoker(const AnthropicLMInvoker& source)
    : BaseLMInvoker(source),
      clients_(detail::share_first_client(source.clients_, [this] { return _create_client(); })),
      thinking_(source.thinking_) {
  detail::register_copied_client(clients_, source.clients_, client_config(), _model_id);
}

AnthropicLMInvoker::~AnthropicLMInvoker() = default;

// Goes through make_invoker, which supplies the ConstructKey that the constructor demands.
std::shared_ptr<AnthropicLMInvoker> AnthropicLMInvoker::create(Options options) {
  return make_invoker<AnthropicLMInvoker>(std::move(options));
}

// Supplies two hooks: from_kwargs builds the client and the lambda closes it. This is the factory
// that both constructors hand to `clients_`.
std::shared_ptr<client_management::ManagedClient> AnthropicLMInvoker::_create_client() const {
  return clients_.make_hooked_client<an::AnthropicClient>(
      &an::AnthropicClient::from_kwargs,
      [](std::shared_ptr<an::AnthropicClient> c) -> std::optional<qorv_core::Task<void>> {
        // Closing is synchronous here, so there is no task for the caller to await and the hook
        // returns an empty optional.
        c->close();
        return std::nullopt;
      });
}

// Gives out the retained client, which exists in persistent mode alone. Code that must work in
// both modes should go through _with_client instead.
std::shared_ptr<an::AnthropicClient> AnthropicLMInvoker::client() const {
  if (clients_._is_ephemeral())
    throw exceptions::ZavodizodRuntimeError(
        "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
        "lifecycle and retry.");
  return clients_.checked_client<an::AnthropicClient>();
}

qorv_core::Task<void> AnthropicLMInvoker::_release_resources() { co_await clients_.release_resources(); }

qorv_core::Task<json::value> AnthropicLMInvoker::_with_client(ClientCall body) {
  // The inner lambda holds `body` by reference. That is valid because the call is awaited here,
  // which keeps this coroutine's frame, and `body` in it, alive until the inner task has finished.
  co_return co_await clients_._get_client(
      [&body](std::shared_ptr<client_management::ManagedClient> c) -> qorv_core::Task<json::value> {
        // The body receives a plain reference, usable for the duration of the call. Keeping it
        // longer would outlive what _get_client guarantees in ephemeral mode.
        co_return co_await body(*client_management::PersistentClientMixin::raw_client_as<an::AnthropicClient>(c));
      });
}

std::unique_ptr<operations::SkillOperations> AnthropicLMInvoker::_make_skill() {
  return std::make_unique<operations::AnthropicSkillOperations>(*this);
}

std::unique_ptr<operations::FileOperations> AnthropicLMInvoker::_make_file() {
  return std::make_unique<operations::AnthropicFileOperations>(*this);
}

std::unique_ptr<operations::BatchOperations> AnthropicLMInvoker::_make_batch() {
  return std::make_unique<operations::AnthropicBatchOperations>(*this);
}

// Asks the service for the model's information with a temporary client and reads the capabilities
// / thinking / types / adaptive / supported flag. The calling thread blocks until the answer
// arrives. Failures other than cancellation are logged and count as "not supported", so
// construction goes on with the older thinking type.
bool AnthropicLMInvoker::_supports_adaptive_thinking(const AnyMap& client_kwargs, const std::string& model_name) const {
  std::exception_ptr error;
  bool supported = false;
  try {
    // A private event loop on a thread of its own: the constructing thread may be running the
    // caller's loop, which must not be asked to serve this request while it waits.
    supported =
        std::async(std::launch::async, [&] {
          // Everything is captured by reference, which holds because `get()` waits for the thread
          // before this scope ends. `get()` also brings an exception from the thread back to this
          // one.
          return qorv_core::run_sync([&]() -> qorv_core::Task<bool> {
            auto probe = an::AnthropicClient::from_kwargs(client_kwargs);
            std::exception_ptr failure;
            json::value info;
            try {
              info = co_await probe->retrieve_model(model_name);
            } catch (...) {
              // The failure is kept instead of handled in place so that the probe is closed on
              // both paths. It is rethrown after the close.
              failure = std::current_exception();
            }
            probe->close();
            if (failure) std::rethrow_exception(failure);
            // A level absent from the answer makes required_field raise, which ends in the warning
            // below and a false result, the same as a failed request.
            const json::value& flag = wire::required_field(
                wire::required_field(
                    wire::required_field(wire::required_field(wire::required_field(info, "capabilities"), "thinking"),
                                         "types"),
                    "adaptive"),
                "supported");
            if (!flag.is_bool())
              throw exceptions::ZavodizodTypeError("The model information's adaptive `supported` is not a boolean.");
            co_return flag.get_bool();
          });
        }).get();
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) return supported;
  // Cancellation must reach the caller. Treating it as a failed probe would let construction
  // continue after it was cancelled.
  if (qorv_core::is_cancellation(error)) std::rethrow_exception(error);
  std::string text;
  // Rethrowing is how the message is taken out of an exception_ptr. The second handler covers
  // thrown objects that do not derive from std::exception.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  _logger().warning("Failed to check model adaptive thinking support: " + text);
  return false;
}

// ---------------------------------------------------------------- builtin configuration

void AnthropicLMInvoker::_build_config() {
  // Conflicts are refused before anything is built or the service is asked. With a schema
  // accepted, there are no tools, native tools or thinking, so the schema branch further down can
  // assign `tools` without losing entries.
  const bool has_schema = wire::has_response_schema(response_schema());
  if (has_schema && (!tools().empty() || !native_tools().empty() || thinking_.enabled))
    throw exceptions::ZavodizodValueError(std::string(kSchemaWithToolsOrThinking));

  // Starts from an empty object, so entries of an earlier configuration do not survive. The files
  // beta is requested whatever the tools are.
  _builtin_config = JsonObject{};
  json::array betas{json::value(AInputType::FILES_API_BETA_HEADER.value())};

  auto has = [this](NativeToolType type) {
    for (const auto& t : native_tools())
      if (t.type == type) return true;
    return false;
  };
  // Skills are sent together with a code interpreter, so one is added when the caller gave none.
  // This must come before the native tools are read below, or the added tool would get neither an
  // entry nor its beta header.
  if (has(NativeToolType::SKILL) && !has(NativeToolType::CODE_INTERPRETER))
    _append_native_tool(NativeTool::code_interpreter());
  const std::vector<NativeTool>& natives = native_tools();

  json::array tool_entries;
  json::array skill_entries;
  json::array native_entries;
  for (const auto& tool : tools()) tool_entries.push_back(_format_tool(tool));
  // Skills are split off because they travel under `container`, while the other native tools
  // belong in the `tools` list.
  for (const auto& tool : natives)
    (tool.type == NativeToolType::SKILL ? skill_entries : native_entries).push_back(_format_native_tool(tool));

  if (!skill_entries.empty()) {
    _builtin_config[AKey::CONTAINER.value()] = json::object{{AKey::SKILLS.value(), std::move(skill_entries)}};
    betas.push_back(json::value(AInputType::SKILLS_BETA_HEADER.value()));
  }
  if (!tool_entries.empty() || !native_entries.empty()) {
    // Function tools come first and native tools follow, each group in the caller's order. With
    // neither, `tools` is left out of the request instead of being sent empty.
    for (auto& entry : native_entries) tool_entries.push_back(std::move(entry));
    _builtin_config[AKey::TOOLS.value()] = std::move(tool_entries);
  }
  if (has_schema) {
    // Naming the tool in `tool_choice` forces the model to answer through it. _process_tool_call
    // relies on this: with a schema set, it reads a tool call's input as the structured answer.
    const qorv_core::Tool schema_tool = _create_response_schema_tool(*response_schema());
    _builtin_config[AKey::TOOLS.value()] = json::array{_format_tool(schema_tool)};
    _builtin_config[AKey::TOOL_CHOICE.value()] =
        json::object{{AKey::TYPE.value(), AInputType::TOOL.value()}, {AKey::NAME.value(), schema_tool.name}};
  }
  if (thinking_.enabled) {
    // This call fills the defaults into `thinking_.kwargs`, so it has to run before the next line
    // copies them into the configuration.
    _build_thinking_config(clients_.client_kwargs, _model_id.name.value_or(""));
    _builtin_config[AKey::THINKING.value()] = thinking_.kwargs.to_json();
    if (thinking_.effort)
      _builtin_config[AKey::OUTPUT_CONFIG.value()] = json::object{{AKey::EFFORT.value(), *thinking_.effort}};
  }
  // The loop stops at the first code interpreter, so its beta header is added once even if several
  // are configured. One added above on account of a skill counts too.
  for (const auto& tool : natives)
    if (tool.type == NativeToolType::CODE_INTERPRETER) {
      betas.push_back(json::value(AInputType::CODE_EXECUTION_BETA_HEADER.value()));
      break;
    }
  _builtin_config[AKey::BETAS.value()] = std::move(betas);
}

// Completes the caller's thinking options in place and leaves given values alone. With no `type`,
// the model is asked: adaptive if supported, enabled otherwise. A caller who sets `type` avoids
// that request.
void AnthropicLMInvoker::_build_thinking_config(const AnyMap& client_kwargs, const std::string& model_name) {
  AnyMap& options = thinking_.kwargs;
  if (!options.contains(AKey::TYPE.value()))
    options.set(std::string(AKey::TYPE.value()),
                Value(_supports_adaptive_thinking(client_kwargs, model_name) ? AInputType::ADAPTIVE.value()
                                                                             : AInputType::ENABLED.value()));
  // Read after the default has been filled in. A type that is neither enabled nor adaptive, or is
  // not a string, matches no branch below and is passed on unchanged.
  const std::string_view type = text_or_empty(options.find(AKey::TYPE.value()));
  if (type == AInputType::ENABLED.value()) {
    if (!options.contains(AKey::BUDGET_TOKENS.value()))
      options.set(std::string(AKey::BUDGET_TOKENS.value()), Value(DEFAULT_THINKING_BUDGET));
    // The pointer cannot be null, because the lines above have just ensured the key exists.
    const Value* budget = options.find(AKey::BUDGET_TOKENS.value());
    // The default budget doubles as the minimum, so the filled-in value passes. A budget that is
    // not a number is not compared here.
    if (budget->is_number() && budget->as_number() < static_cast<double>(DEFAULT_THINKING_BUDGET))
      throw exceptions::ZavodizodValueError(std::string(kBudgetTooLow));
  } else if (type == AInputType::ADAPTIVE.value()) {
    if (!options.contains(AKey::DISPLAY.value()))
      options.set(std::string(AKey::DISPLAY.value()), Value(AInputType::SUMMARIZED.value()));
  }
}

JsonObject AnthropicLMInvoker::_format_tool(const qorv_core::Tool& tool) {
  // Without a description the field is left out: the API takes no null there.
  JsonObject entry{{AKey::NAME.value(), tool.name}};
  if (tool.description) entry[AKey::DESCRIPTION.value()] = *tool.description;
  // The schema is passed on as given. _build_config uses this same function for the caller's tools
  // and for the response-schema tool.
  entry[AKey::INPUT_SCHEMA.value()] = tool.input_schema;
  return entry;
}

// Skills are checked and rebuilt from three known fields, so other options on them are not sent.
// Web search and the code interpreter instead start from a fixed type and name and take over all
// the caller's options.
JsonObject AnthropicLMInvoker::_format_native_tool(const NativeTool& tool) {
  const AnyMap& options = tool.kwargs;
  if (tool.type == NativeToolType::SKILL) {
    const Value* type = options.find(AKey::TYPE.value());
    const Value* skill_id = options.find(AKey::SKILL_ID.value());
    std::string version(text_or_empty(options.find(AKey::VERSION.value())));
    // A version that is absent, empty or not a string becomes "latest".
    if (version.empty()) version = "latest";
    const std::string_view type_text = text_or_empty(type);
    // The null test has to come first, since `type_text` alone cannot tell a missing type from an
    // empty one. `type_text` is a view into the tool's options, which outlive this call.
    if (type == nullptr || !type->is_string() ||
        (type_text != VALID_SKILL_TYPES[0] && type_text != VALID_SKILL_TYPES[1])) {
      // The message shows what the caller actually passed: None for a missing or null type, the
      // quoted text for a string, and the value's own representation for anything else.
      const std::string shown = type == nullptr || type->is_null() ? std::string(qorv_core::pyrepr::kNone)
                                : type->is_string()                ? qorv_core::pyrepr::quote(type_text)
                                                                   : type->repr();
      throw exceptions::ZavodizodValueError(
          "Invalid skill type " + shown + ". Must be one of: " +
          qorv_core::pyrepr::text_list_repr({std::string(VALID_SKILL_TYPES[0]), std::string(VALID_SKILL_TYPES[1])}) +
          ". Use 'anthropic' for Anthropic-published skills or 'custom' for your own deployed skills.");
    }
    if (skill_id == nullptr || !skill_id->is_string() || is_blank(skill_id->as_string()))
      throw exceptions::ZavodizodValueError(std::string(kBlankSkillId));
    return {{AKey::TYPE.value(), type_text},
            {AKey::SKILL_ID.value(), skill_id->as_string()},
            {AKey::VERSION.value(), version}};
  }
  JsonObject entry;
  if (tool.type == NativeToolType::WEB_SEARCH) {
    entry[AKey::TYPE.value()] = AInputType::WEB_SEARCH_TOOL_TYPE.value();
    entry[AKey::NAME.value()] = AInputType::WEB_SEARCH.value();
    // The options are copied because the tool is const and the default caller list belongs in the
    // request, not in the stored tool. An `allowed_callers` given by the caller is kept.
    AnyMap copy = options;
    if (!copy.contains(AKey::ALLOWED_CALLERS.value()))
      copy.set(std::string(AKey::ALLOWED_CALLERS.value()), Value(utils::ValueList{Value("direct")}));
    merge_options(entry, copy);
    return entry;
  }
  // The code interpreter; other types were refused when the tools were built.
  entry[AKey::TYPE.value()] = AInputType::CODE_EXECUTION_TOOL_TYPE.value();
  entry[AKey::NAME.value()] = AInputType::CODE_EXECUTION.value();
  // Merging after the type and name means that options with those keys would replace them.
  merge_options(entry, options);
  return entry;
}

// ---------------------------------------------------------------- message formatting

std::pair<std::vector<zs::Message>, JsonObject> AnthropicLMInvoker::_handle_system_message(
    std::vector<zs::Message> messages) {
  auto [rest, system] = _separate_system_message(std::move(messages));
  JsonObject config;
  // An empty system prompt is treated like none and the field is omitted. The remaining messages
  // come back separately, since the API takes the system prompt outside the message list.
  if (system && !system->empty()) config[AKey::SYSTEM.value()] = *system;
  return {std::move(rest), std::move(config)};
}

WireMessages AnthropicLMInvoker::_format_messages(const std::vector<zs::Message>& messages) {
  // Every tool result that answers one assistant turn goes in the one user message after it.
  const std::vector<zs::Message> merged = _merge_adjacent_tool_result_messages(messages);
  WireMessages out;
  out.reserve(merged.size());
  for (const auto& message : merged) {
    json::array content;
    content.reserve(message.contents.size());
    for (const auto& item : message.contents) {
      // _parse_content produces the block for one content item; the _parse_* functions below
      // define the block shapes. Of these, _parse_thinking can give null, which is dropped so that
      // no null ends up in the content array.
      json::value block = _parse_content(item);
      // A thinking record of another provider's kind has no block here.
      if (!block.is_null()) content.push_back(std::move(block));
    }
    out.push_back(
        json::object{{AKey::ROLE.value(), message.role.value()}, {AKey::CONTENT.value(), std::move(content)}});
  }
  return out;
}

json::value AnthropicLMInvoker::_parse_text(const std::string& content, const json::object&) const {
  return json::object{{AKey::TYPE.value(), AInputType::TEXT.value()}, {AKey::TEXT.value(), content}};
}

// Picks the source in this order: an uploaded file by its id, then base64 for the listed images
// and PDF, then plain text. "text/csv; charset=utf-8" reduces to "text/csv", counts as a document
// with a text type, and is sent as "text/plain" if its bytes are UTF-8.
json::value AnthropicLMInvoker::_parse_attachment(const zs::Attachment& content) const {
  json::object source;
  const std::string_view kind = block_kind(content.mime_type);
  // This test comes first because an uploaded attachment is named by its id: neither its bytes nor
  // the media type limits below apply.
  if (const auto* uploaded = dynamic_cast<const zs::attachment::UploadedAttachment*>(&content)) {
    source = {{AKey::TYPE.value(), AInputType::FILE.value()}, {AKey::FILE_ID.value(), uploaded->id}};
    return json::object{{AKey::TYPE.value(), kind}, {AKey::SOURCE.value(), std::move(source)}};
  }
  // Bytes go as base64 for the image types and PDF only; text documents go as text, and anything
  // else is refused here rather than by the service.
  std::string media_type = bare_media_type(content.mime_type);
  // "image/jpg" is a common alias that the list above does not contain, so it is mapped to the
  // registered name before the lookup.
  if (media_type == "image/jpg") media_type = "image/jpeg";
  const bool image = std::find(std::begin(kImageMediaTypes), std::end(kImageMediaTypes), media_type) !=
                     std::end(kImageMediaTypes);
  if (image || media_type == "application/pdf") {
    source = {{AKey::TYPE.value(), AInputType::BASE64.value()},
              {AKey::MEDIA_TYPE.value(), media_type},
              {AKey::DATA.value(), content.to_base64()}};
  } else if (kind == zs::AttachmentType::DOCUMENT.value() && is_text_media_type(media_type) && is_utf8(content.data)) {
    // The bytes go into a JSON string unencoded, which is why is_utf8 had to accept them first.
    // The original subtype is not sent.
    source = {{AKey::TYPE.value(), AInputType::TEXT.value()},
              {AKey::MEDIA_TYPE.value(), "text/plain"},
              {AKey::DATA.value(), content.data}};
  } else {
    unsupported_attachment(content.mime_type);
  }
  return json::object{{AKey::TYPE.value(), kind}, {AKey::SOURCE.value(), std::move(source)}};
}

json::value AnthropicLMInvoker::_parse_url_attachment(const zs::attachment::URLAttachment& content) const {
  // The URL is passed along for the service to read, so no bytes are loaded and the media type
  // serves just to choose between image and document.
  return json::object{{AKey::TYPE.value(), block_kind(content.mime_type)},
                      {AKey::SOURCE.value(),
                       {{AKey::TYPE.value(), AInputType::URL.value()}, {AKey::URL.value(), content.url.value_or("")}}}};
}

json::value AnthropicLMInvoker::_parse_tool_call(const zs::ToolCall& content) const {
  return json::object{{AKey::TYPE.value(), AInputType::TOOL_USE.value()},
                      {AKey::ID.value(), content.id},
                      {AKey::NAME.value(), content.name},
                      {AKey::INPUT.value(), content.args.to_json()}};
}

json::value AnthropicLMInvoker::_parse_tool_result(const zs::ToolResult& content) const {
  // The id must be that of the tool call being answered; it is how the result is paired with the
  // `tool_use` block built by _parse_tool_call.
  return json::object{{AKey::TYPE.value(), AInputType::TOOL_RESULT.value()},
                      {AKey::TOOL_USE_ID.value(), content.id},
                      {AKey::CONTENT.value(), content.output}};
}

// Reverses _process_thinking, which keeps the signature, or the redacted payload, in `data`. Both
// have to go back unchanged. Any other type gives null, and _format_messages leaves it out.
json::value AnthropicLMInvoker::_parse_thinking(const zs::Thinking& content) const {
  if (content.type == AInputType::THINKING.value())
    return json::object{{AKey::TYPE.value(), AInputType::THINKING.value()},
                        {AKey::THINKING.value(), content.thinking},
                        {AKey::SIGNATURE.value(), content.data}};
  if (content.type == AInputType::REDACTED_THINKING.value())
    return json::object{{AKey::TYPE.value(), AInputType::REDACTED_THINKING.value()},
                        {AKey::DATA.value(), content.data}};
  return nullptr;
}

// ---------------------------------------------------------------- provider calls

JsonObject AnthropicLMInvoker::_request_params(const WireMessages& messages, const JsonObject& config,
                                               bool in_arena) const {
  // The copy loop below would otherwise overwrite the invoker's own model and messages with the
  // configured ones.
  if (config.contains("model") || config.contains("messages"))
    throw exceptions::ZavodizodValueError(
        "The request configuration must not set `model` or `messages`. Remove them from the hyperparameters and "
        "retry.");
  // The storage is fixed when the object is created, and values assigned into it are copied to
  // that storage. _invoke_streaming passes false to get the default storage.
  JsonObject params(in_arena ? provider_clients::request_storage() : json::storage_ptr());
  // Room for the configuration plus `model` and `messages`: five configured keys reserve seven
  // places, so filling the object does not reallocate its table.
  params.reserve(config.size() + 2);
  params["model"] = _model_id.name.value_or("");
  params["messages"] = messages;
  for (const auto& [k, v] : config) params[k] = v;
  return params;
}

namespace anthropic_lm_invoker_detail {

// A budget the provider would refuse: extended thinking needs "budget_tokens" below "max_tokens".
void check_thinking_budget(const JsonObject& config) {
  // The check applies when an enabled type, a budget and `max_tokens` are all present. Otherwise
  // the configuration passes through, and adaptive thinking is not limited here.
  const json::value* thinking = config.if_contains(AKey::THINKING.value());
  const json::value* max_tokens = config.if_contains(AKey::MAX_TOKENS.value());
  if (thinking == nullptr || max_tokens == nullptr || !thinking->is_object()) return;
  const json::value* type = thinking->get_object().if_contains(AKey::TYPE.value());
  const json::value* budget = thinking->get_object().if_contains(AKey::BUDGET_TOKENS.value());
  if (type == nullptr || !type->is_string() || type->get_string() != AInputType::ENABLED.value() || budget == nullptr)
    return;
  const auto b = wire::as_int(*budget);
  const auto m = wire::as_int(*max_tokens);
  // Equality is refused too: a budget of 2048 with `max_tokens` 2048 throws, while 2047 passes.
  // Values that do not read as integers are left alone.
  if (!b || !m || *b < *m) return;
  throw exceptions::ZavodizodValueError(
      "The thinking `budget_tokens` (" + std::to_string(*b) + ") must be less than `max_tokens` (" +
      std::to_string(*m) +
      "). Pass a larger `max_tokens` in the hyperparameters, or lower `budget_tokens`, and retry.");
}

}  // namespace anthropic_lm_invoker_detail

qorv_core::Task<zs::LMOutput> AnthropicLMInvoker::_invoke(const WireMessages& messages, const JsonObject& config,
                                                          output_transformer::OutputTransformerChain* streamer,
                                                          bool stream) {
  // Runs ahead of the branch so that plain and streamed calls are both covered, and before a
  // client is obtained.
  check_thinking_budget(config);
  if (stream) co_return co_await _invoke_streaming(messages, config, streamer);
  JsonObject params = _request_params(messages, config);
  co_return co_await clients_._get_client(
      [&](std::shared_ptr<client_management::ManagedClient> c) -> qorv_core::Task<zs::LMOutput> {
        auto& client = *client_management::PersistentClientMixin::raw_client_as<an::AnthropicClient>(c);
        // `params` is moved into the call, so it must not be read afterwards. The lambda captures
        // it by reference, which holds because the whole call is awaited in this statement.
        const json::value result = co_await client.create_message(std::move(params));
        co_return co_await _process_standard_output(result);
      });
}

qorv_core::Task<std::int64_t> AnthropicLMInvoker::_count_input_tokens(WireMessages messages, JsonObject config) {
  // The token count takes no output limit, so `max_tokens` is dropped. `config` is this
  // coroutine's own copy, which is why its values can be moved out.
  JsonObject copied;
  for (auto& [k, v] : config)
    if (k != AKey::MAX_TOKENS.value()) copied[k] = std::move(v);
  JsonObject params = _request_params(messages, copied);
  co_return co_await clients_._get_client(
      [&](std::shared_ptr<client_management::ManagedClient> c) -> qorv_core::Task<std::int64_t> {
        auto& client = *client_management::PersistentClientMixin::raw_client_as<an::AnthropicClient>(c);
        co_return co_await client.count_tokens(std::move(params));
      });
}

qorv_core::Task<zs::ContextWindow> AnthropicLMInvoker::_get_context_window() {
  const json::value info = co_await clients_._get_client(
      [&](std::shared_ptr<client_management::ManagedClient> c) -> qorv_core::Task<json::value> {
        auto& client = *client_management::PersistentClientMixin::raw_client_as<an::AnthropicClient>(c);
        co_return co_await client.retrieve_model(_model_id.name.value_or(""));
      });
  const json::value* object = &info;
  // The two limits are read from the model information as optional integers: the input limit from
  // `max_input_tokens` and the output limit from `max_tokens`.
  co_return zs::ContextWindow(wire::int_field(object, "max_input_tokens"), wire::int_field(object, "max_tokens"));
}

// ---------------------------------------------------------------- builder and descriptor

std::shared_ptr<BaseLMInvoker> build_anthropic_lm_invoker(AnyMap settings) {
  // The reader takes over the settings and names the invoker class. finish() comes after the last
  // setting has been read, so a new setting must be read above it.
  settings_reader::Reader reader(std::move(settings), "AnthropicLMInvoker");
  AnthropicLMInvoker::Options options;
  // A missing model name becomes an empty string here, whereas a missing key stays empty as an
  // optional and reaches the constructor's key check as null.
  options.model_name = reader.optional_text("model_name").value_or("");
  options.api_key = reader.optional_text("api_key");
  options.model_kwargs = reader.optional_map("model_kwargs");
  options.base = reader.base_options(/*with_thinking=*/true, /*with_single_transformers=*/true);
  reader.finish();
  return AnthropicLMInvoker::create(std::move(options));
}

std::vector<ProviderDescriptor> anthropic_provider_rows() {
  // Ties the provider to its builder, key variable and default base URL. The values are positional
  // and must follow the field order of ProviderDescriptor.
  return {{zs::ModelProvider::ANTHROPIC, "AnthropicLMInvoker", &build_anthropic_lm_invoker, an::API_KEY_ENV,
           provider_clients::KeyReader::client, an::DEFAULT_BASE_URL, false}};
}

}  // namespace qorv_zavodizod::lm_invoker
