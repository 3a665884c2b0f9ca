/*
 * Calls a deployment that speaks the Chat Completions format and is named by its URL alone,
 * refusing tools, response schemas and system messages. The constructor settles authentication
 * once, leaving either an API key among the client arguments or a JWE configuration. Each call
 * then copies those arguments, adds a freshly made token when JWE is configured, opens a client,
 * reads a whole or streamed response and closes the client. When citations are enabled, the
 * response's contexts become citation items next to the text.
 */
#include "qorv_zavodizod/lm_invoker/datasaur_lm_invoker.hpp"

#include <chrono>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "provider_clients/api_key.hpp"
#include "provider_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_dumps.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_chain.hpp"
#include "qorv_zavodizod/utils/openai.hpp"
#include "utils/jwe.hpp"
#include "../provider_descriptor.hpp"
#include "../settings_reader.hpp"
#include "../wire.hpp"
// The key table declares lm_invoker::schema, which hides the library's schema package: last.
#include "qorv_zavodizod/lm_invoker/schema/datasaur.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
namespace oa = provider_clients::openai;
namespace lib = ::qorv_zavodizod::schema;
using schema::datasaur::DatasaurJWEConfig;
using DKey = schema::datasaur::Key;
using CKey = chat_completions::Key;

namespace datasaur_lm_invoker {
namespace {

constexpr std::string_view kClassName = "DatasaurLMInvoker";
constexpr std::string_view kTokenFailure =
    "Failed to create the JWE token. Check the JWE configuration and credentials, then retry.";

// Present and non-empty.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }
// Values of other kinds, such as a number, count as given, so resolve_auth can refuse them with a
// type error instead of treating them as absent.
bool given(const utils::Value& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.as_string().empty();
  if (value.is_map()) return !value.as_map().empty();
  return true;
}

// Runs before the base class is constructed, so unsupported options never reach it. An empty tool
// list is accepted and cleared, and thinking is switched off without an error.
LMInvokerOptions checked_base(LMInvokerOptions base) {
  if (base.tools && !base.tools->empty())
    throw exceptions::ZavodizodNotImplementedError(std::string(TOOL_CALLING_NOT_SUPPORTED_MESSAGE));
  if (base.response_schema)
    throw exceptions::ZavodizodNotImplementedError(std::string(RESPONSE_SCHEMA_NOT_SUPPORTED_MESSAGE));
  base.tools.reset();
  base.thinking = false;
  return base;
}

// Exactly one credential is filled in: either client_kwargs has an API key and jwe_config is null,
// or jwe_config is set and client_kwargs has no key.
struct ResolvedAuth {
  utils::AnyMap client_kwargs;
  utils::Value jwe_config;
};

// Chooses between an API key and a JWE configuration and refuses both together. Empty values count
// as not given, so an empty api_key next to a secret is accepted.
ResolvedAuth resolve_auth(const std::string& base_url, const std::optional<std::string>& api_key,
                          const utils::Value& secret_or_config, double timeout) {
  const bool jwe_given = given(secret_or_config);
  if (given(api_key) && jwe_given)
    throw exceptions::ZavodizodValueError(
        "Both `api_key` and `jwe_secret_or_config` were provided. Provide only one of them and retry.");
  std::optional<std::string> key;
  // The environment variable is consulted only without a JWE secret, so a key set there cannot
  // conflict with an explicit JWE configuration.
  if (!jwe_given) {
    const provider_clients::KeyVariable variable{.name = DATASAUR_API_KEY_ENV, .host_variable = DATASAUR_BASE_URL_ENV};
    key = provider_clients::find_api_key(given(api_key) ? api_key : std::nullopt, variable, base_url);
    if (!given(key)) provider_clients::refuse_withheld_key(variable, base_url);
    if (!given(key))
      throw exceptions::ZavodizodValueError(
          "Missing authentication credentials. Please provide `api_key`, `jwe_secret_or_config`, or set the "
          "`DATASAUR_API_KEY` environment variable.");
  }
  ResolvedAuth out;
  out.client_kwargs.set(std::string(DKey::BASE_URL), base_url);
  out.client_kwargs.set(std::string(DKey::TIMEOUT), timeout);
  out.client_kwargs.set(std::string(DKey::MAX_RETRIES), constants::INVOKER_PROPAGATED_MAX_RETRIES);

  // The three accepted forms all end as one immutable DatasaurJWEConfig owned by the invoker. A
  // record is copied, so the caller's own object is not shared.
  if (auto record = secret_or_config.get_object<DatasaurJWEConfig>()) {
    out.jwe_config = utils::Value::object(std::make_shared<const DatasaurJWEConfig>(*record));
  } else if (secret_or_config.is_map()) {
    out.jwe_config =
        utils::Value::object(std::make_shared<const DatasaurJWEConfig>(DatasaurJWEConfig::model_validate(secret_or_config.as_map())));
  } else if (secret_or_config.is_string() && jwe_given) {
    // A plain text is the secret alone; the other fields keep the defaults of DatasaurJWEConfig.
    DatasaurJWEConfig::Fields fields{.secret = lib::SecretStr(secret_or_config.as_string())};
    out.jwe_config = utils::Value::object(std::make_shared<const DatasaurJWEConfig>(DatasaurJWEConfig::create(std::move(fields))));
  } else if (!secret_or_config.is_null() && !secret_or_config.is_string()) {
    throw exceptions::ZavodizodTypeError(
        fmt::format("jwe_secret_or_config must be a text, a map or a DatasaurJWEConfig, got {}.",
                    secret_or_config.kind_name()));
  } else {
    // Reached only for null or an empty text. Both leave jwe_given false, so the key was resolved
    // above and the dereference holds.
    out.client_kwargs.set(std::string(DKey::API_KEY), *key);
  }
  return out;
}

// The secret's UTF-8 bytes cut or zero-padded to the key length (no derivation function).
std::string key_bytes(const DatasaurJWEConfig& config) {
  // With a key length of 32, a secret of 40 bytes loses its last 8 and one of 20 bytes gains 12
  // zero bytes. The count is in bytes, so a multi-byte character can be split at the cut.
  std::string key = config.secret.get_secret_value().substr(0, static_cast<std::size_t>(config.key_len()));
  key.resize(static_cast<std::size_t>(config.key_len()), '\0');
  return key;
}

// A context map as a citation: "id", "content", "metadata" and "score" fill the fields of their
// name when they have its kind; every other entry (or one of another kind) is kept in metadata.
qorv_core::Chunk chunk_of(const json::object& context) {
  qorv_core::Chunk chunk;
  for (const auto& entry : context) {
    const std::string_view key = entry.key();
    const json::value& value = entry.value();
    if (key == "id" && value.is_string()) {
      chunk.id = value.get_string();
    } else if (key == "content" && value.is_string()) {
      chunk.content = value.get_string();
    } else if (key == "metadata" && value.is_object()) {
      // Merged entry by entry, not assigned as a whole, so extra entries met earlier in the
      // context survive. When a name occurs both inside "metadata" and beside it, the one that
      // comes later in the context wins.
      for (const auto& item : value.get_object()) chunk.metadata[item.key()] = item.value();
    } else if (key == "score" && value.is_number()) {
      // Integers are accepted too and converted, so a score of 1 becomes 1.0.
      chunk.score = value.to_number<double>();
    } else {
      chunk.metadata[key] = value;
    }
  }
  return chunk;
}

}  // namespace
}  // namespace datasaur_lm_invoker

namespace dl = datasaur_lm_invoker;

// ---- construction

const InvokerClassInfo& DatasaurLMInvoker::static_class_info() {
  // Starts from a copy of the parent's class info, so whatever is not replaced here stays as the
  // parent has it.
  static const InvokerClassInfo info = [] {
    InvokerClassInfo i = OpenAIChatCompletionsLMInvoker::static_class_info();
    i.class_name = std::string(dl::kClassName);
    i.supported_attachments = {lib::AttachmentType::AUDIO, lib::AttachmentType::DOCUMENT,
                               lib::AttachmentType::IMAGE};
    i.plain_chunk_class = nullptr;
    return i;
  }();
  return info;
}

DatasaurLMInvoker::DatasaurLMInvoker(ConstructKey key, Options options)
    : OpenAIChatCompletionsLMInvoker(key, static_class_info(),
                                     lib::ModelId{lib::ModelProvider::DATASAUR, std::nullopt, options.base_url},
                                     dl::checked_base(std::move(options.base)), std::nullopt, options.base_url,
                                     std::nullopt, false, /*register_client=*/false),
      citations_(options.citations) {
  // Resolved in the body because the timeout comes from retry_config(), which exists only once the
  // base class is built. The base is told not to register a client, since client_ serves here only
  // to hold the arguments from which each call makes its own.
  dl::ResolvedAuth auth =
      dl::resolve_auth(options.base_url, options.api_key, options.jwe_secret_or_config,
                       retry_config().timeout.value_or(constants::INVOKER_DEFAULT_TIMEOUT));
  // Applied after the resolved arguments, so model_kwargs can replace the base URL, timeout or
  // retry count. An api_key given here next to a JWE configuration makes _invoke throw.
  if (options.model_kwargs)
    for (const auto& [name, value] : *options.model_kwargs) auth.client_kwargs.set(name, value);
  client_.client_kwargs = std::move(auth.client_kwargs);
  jwe_config_ = std::move(auth.jwe_config);
}

std::shared_ptr<DatasaurLMInvoker> DatasaurLMInvoker::create(Options options) {
  return make_invoker<DatasaurLMInvoker>(std::move(options));
}

void DatasaurLMInvoker::set_tools(std::optional<std::vector<lib::LMTool>>) {
  throw exceptions::ZavodizodNotImplementedError(std::string(TOOL_CALLING_NOT_SUPPORTED_MESSAGE));
}

void DatasaurLMInvoker::set_response_schema(std::optional<lib::ResponseSchema>) {
  throw exceptions::ZavodizodNotImplementedError(std::string(RESPONSE_SCHEMA_NOT_SUPPORTED_MESSAGE));
}

// Nothing to release: no client outlives the call that opened it.
qorv_core::Task<void> DatasaurLMInvoker::_release_resources() { co_return; }

// ---- authentication

json::object DatasaurLMInvoker::_build_jwe_key() const {
  const auto config = jwe_config_.get_object<const DatasaurJWEConfig>();
  if (!config) throw exceptions::ZavodizodValueError("No JWE configuration is set.");
  // A symmetric key in JWK form, whose "k" member is the key bytes in base64url.
  return {{"kty", "oct"}, {"k", utils::jwe::base64url_encode(dl::key_bytes(*config))}};
}

// Makes a new token from the current time on each call, so its expiry counts from the call and not
// from the invoker's creation. Any failure, a missing configuration included, leaves as a
// ProviderAuthError with one fixed message and the original exception attached.
std::string DatasaurLMInvoker::_create_jwe_token() const {
  try {
    const auto config = jwe_config_.get_object<const DatasaurJWEConfig>();
    if (!config) throw exceptions::ZavodizodValueError("No JWE configuration is set.");
    const std::int64_t issued_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Compares by subtraction because the sum itself could overflow, which is undefined for signed
    // integers. With issued_at at 1000, the largest lifetime accepted is the int64 maximum minus
    // 1000.
    if (config->expires_in_seconds > std::numeric_limits<std::int64_t>::max() - issued_at)
      throw qorv_core::ValueError("expires_in_seconds is too large.");
    // Claims already present keep their place; missing ones are appended as iat, iss, exp.
    json::object claims = config->claims.to_json();
    // These three are written after the configured claims are loaded, so values the configuration
    // gave under the same names are replaced.
    claims[DKey::IAT.value()] = issued_at;
    claims[DKey::ISS.value()] = config->issuer;
    claims[DKey::EXP.value()] = issued_at + config->expires_in_seconds;
    const json::object jwk = _build_jwe_key();
    // Decoding "k" gives back the bytes of key_bytes, so the token is encrypted with the very key
    // that _build_jwe_key describes.
    const std::string key = utils::jwe::base64url_decode(jwk.at("k").as_string());
    return utils::jwe::encrypt_compact(json::object{{DKey::ALG.value(), config->alg}, {DKey::ENC.value(), config->enc}},
                                       qorv_core::json_dumps(claims), key, utils::jwe::HeaderLayout::spaced);
  } catch (...) {
    throw exceptions::ProviderAuthError(exceptions::InvokerErrorArgs{.message = std::string(dl::kTokenFailure),
                                                                     .class_name = std::string(dl::kClassName),
                                                                     .error = std::current_exception()});
  }
}

// ---- call

qorv_core::Task<lib::LMOutput> DatasaurLMInvoker::_invoke(const WireMessages& messages, const JsonObject& config,
                                                          output_transformer::OutputTransformerChain* streamer,
                                                          bool stream) {
  // A copy, so the token added below stays out of client_kwargs; otherwise the next call would
  // find an api_key already there and throw.
  utils::AnyMap arguments = client_.client_kwargs;
  if (!jwe_config_.is_null()) {
    // The constructor never stores both, so a key found here came from model_kwargs.
    if (arguments.contains(DKey::API_KEY))
      throw qorv_core::TypeError("OpenAIClient() got multiple values for keyword argument 'api_key'");
    arguments.set(std::string(DKey::API_KEY), _create_jwe_token());
  }
  // The config is copied over the parameters further down, so "messages" or "stream" in it would
  // silently replace the call's own, and "model" would add a name the request leaves out.
  for (std::string_view reserved : {"model", "messages", "stream"}) {
    if (config.contains(reserved))
      throw qorv_core::TypeError(
          fmt::format("create() got multiple values for keyword argument {}", qorv_core::pyrepr::quote(reserved)));
  }
  if (stream && streamer == nullptr)
    throw exceptions::ZavodizodValueError("A streamed call needs the call's output transformer chain.");
  // No model name: the deployment is named by its URL, so "model" is left out.
  json::object params;
  // Room for the config's entries plus "messages" and "stream".
  params.reserve(config.size() + 2);
  params["messages"] = messages;
  params["stream"] = stream;
  for (const auto& entry : config) params[entry.key()] = entry.value();

  // A client per attempt, closed on every way out.
  std::shared_ptr<oa::OpenAIClient> client = oa::OpenAIClient::from_kwargs(arguments);
  // Keeps the invoker alive while the coroutine is suspended, even if the caller drops its last
  // reference.
  auto self = std::static_pointer_cast<DatasaurLMInvoker>(shared_from_this());
  lib::LMOutput output;
  // Errors are stored instead of leaving the try block directly, so success and failure both pass
  // through the one close() below before the rethrow.
  std::exception_ptr error;
  // Must be read before params is moved into the request. The list is used to mask the credentials
  // in an error embedded in the response.
  const std::vector<std::string> sent = client->credentials(params);
  try {
    if (stream) {
      // The lambda below refers to events, so it has to stay in this frame until the stream has
      // been read to its end.
      oa::EventStream events = co_await client->stream_chat_completion(std::move(params));
      output = co_await self->_process_datasaur_stream(
          [&events]() -> qorv_core::Task<const json::value*> {
            const json::value* chunk = nullptr;
            // Takes a chunk directly when poll_borrowed has one and awaits the next only
            // otherwise. The chunk is borrowed, so the stream loop finishes with it before asking
            // for another.
            if (events.poll_borrowed(chunk)) co_return chunk;
            co_return co_await events.next_borrowed();
          },
          *streamer);
    } else {
      const json::value raw = co_await client->create_chat_completion(std::move(params));
      output = self->_process_standard_output(raw);
    }
  } catch (const utils::OpenAIEmbeddedError& e) {
    error = std::make_exception_ptr(wire::masked_embedded_error(e, sent));
  } catch (...) {
    error = std::current_exception();
  }
  client->close();
  if (error) std::rethrow_exception(error);
  co_return output;
}

// ---- output

void DatasaurLMInvoker::_process_text(const json::object& message, lib::LMOutput& output) const {
  if (auto content = wire::text_field(message, CKey::CONTENT)) output.add_text(lib::LMOutputData(std::string(*content)));
}

// Gives an empty list when citations are off, the response is not an object, or its contexts are
// missing or not an array. Entries that are not objects are skipped, so one malformed context does
// not lose the rest.
std::vector<lib::LMOutputData> DatasaurLMInvoker::_citations_of(const json::value& response) const {
  std::vector<lib::LMOutputData> items;
  if (!citations_ || !response.is_object()) return items;
  const json::value* contexts = response.get_object().if_contains(DKey::CONTEXTS.value());
  if (contexts == nullptr || !contexts->is_array()) return items;
  for (const json::value& context : contexts->get_array())
    if (context.is_object()) items.emplace_back(dl::chunk_of(context.get_object()));
  return items;
}

void DatasaurLMInvoker::_process_citations(const json::value& response, lib::LMOutput& output) const {
  // An empty list adds nothing, so a response without contexts leaves no empty citation item in
  // the output.
  if (auto items = _citations_of(response); !items.empty()) output.add_citation(std::move(items));
}

// Reads chunks until next_chunk gives null, collecting text in the buffer and finished blocks in
// the output. The buffer's type tells which kind of block is open, which is how the text and
// citation steps keep their order.
template <class NextChunk>
qorv_core::Task<lib::LMOutput> DatasaurLMInvoker::_process_datasaur_stream(
    NextChunk next_chunk, output_transformer::OutputTransformerChain& streamer) {
  lib::StreamBuffer buffer;
  lib::LMOutput output;
  for (;;) {
    const json::value* chunk = co_await next_chunk();
    if (chunk == nullptr) break;
    // Checked before the first chunk is marked, so a stream that opens with an error is not
    // recorded as having delivered one.
    _raise_if_response_error(*chunk);
    streamer.mark_first_chunk();
    if (!chunk->is_object()) continue;
    const json::object& body = chunk->get_object();
    const json::value* usage = body.if_contains(CKey::USAGE);
    // A "usage" of null counts as absent, so it alone does not trigger the analytics step.
    const bool has_usage = usage != nullptr && !usage->is_null();
    if (const json::value* choices = body.if_contains(CKey::CHOICES); choices && choices->is_array()) {
      for (const json::value& choice : choices->get_array()) {
        if (!choice.is_object()) continue;
        const json::value* delta = choice.get_object().if_contains(CKey::DELTA);
        if (delta == nullptr || !delta->is_object()) continue;
        co_await _process_text_delta(delta->get_object(), buffer, output, streamer);
        const bool finished = wire::text_field(choice.get_object(), CKey::FINISH_REASON).has_value();
        if (has_usage || finished) _process_analytics(*chunk, output);
      }
    }
    // Comes after the chunk's text, so text arriving together with contexts is placed ahead of
    // them.
    co_await _process_citation_delta(*chunk, buffer, output, streamer);
  }
  // The last text block has nothing after it to close it, so without this flush it would be
  // missing from the output.
  co_await _flush_text_buffer(buffer, output, streamer);
  co_return output;
}

qorv_core::Task<void> DatasaurLMInvoker::_process_citation_delta(const json::value& chunk, lib::StreamBuffer& buffer,
                                                                 lib::LMOutput& output,
                                                                 output_transformer::OutputTransformerChain& streamer) {
  std::vector<lib::LMOutputData> items = _citations_of(chunk);
  if (items.empty()) co_return;
  // Contexts close the open text block, so text after them is a block of its own.
  if (buffer.type != lib::StreamBufferType::CITATION) {
    // Only a change of type flushes. For text, contexts, contexts, text, the first contexts close
    // the text block and the second find the type already set to citation.
    co_await _flush_text_buffer(buffer, output, streamer);
    buffer.type = std::string(lib::StreamBufferType::CITATION);
  }
  // Citations go straight to the output and are not held in the buffer.
  output.add_citation(std::move(items));
}

// ---- message formatting

std::pair<std::vector<lib::Message>, JsonObject> DatasaurLMInvoker::_handle_system_message(
    std::vector<lib::Message> messages) {
  // An empty system message is dropped without an error; only one with content is refused. The
  // returned config is empty because nothing from the message is carried into the request.
  auto [rest, system_message] = _separate_system_message(std::move(messages));
  if (system_message && !system_message->empty())
    throw exceptions::ZavodizodValueError(
        "This model does not support system messages. Remove the system message and retry.");
  return {std::move(rest), JsonObject{}};
}

json::value DatasaurLMInvoker::_parse_attachment(const lib::Attachment& content) const {
  // An attachment with a URL is passed by reference whatever its type, so even audio takes this
  // form when it is linked.
  if (content.url)
    return json::object{{DKey::TYPE.value(), schema::datasaur::InputType::URL.value()}, {DKey::URL.value(), *content.url}, {DKey::NAME.value(), content.filename}};
  // Inline documents and images use the same entry shape, with the content packed into a data URL.
  // Only inline audio falls through to the parent's format.
  if (wire::major_mime_type(content.mime_type) != lib::AttachmentType::AUDIO.value())
    return json::object{
        {DKey::TYPE.value(), schema::datasaur::InputType::URL.value()}, {DKey::URL.value(), content.to_data_url()}, {DKey::NAME.value(), content.filename}};
  return OpenAIChatCompletionsLMInvoker::_parse_attachment(content);
}

// Refuses tool calls found in the message history, as _parse_tool_result does for results. Without
// these overrides the parent would format them for a deployment that takes no tools.
json::value DatasaurLMInvoker::_parse_tool_call(const lib::ToolCall&) const {
  throw exceptions::ZavodizodNotImplementedError(std::string(TOOL_CALLING_NOT_SUPPORTED_MESSAGE));
}

json::value DatasaurLMInvoker::_parse_tool_result(const lib::ToolResult&) const {
  throw exceptions::ZavodizodNotImplementedError(std::string(TOOL_CALLING_NOT_SUPPORTED_MESSAGE));
}

// ---- builder registration

namespace datasaur_lm_invoker {
namespace {

std::shared_ptr<BaseLMInvoker> build_datasaur(utils::AnyMap settings) {
  settings_reader::Reader reader(std::move(settings), std::string(kClassName));
  DatasaurOptions options;
  options.base_url = reader.required_text("base_url");
  options.api_key = reader.optional_text("api_key");
  // When absent, the option keeps its default and resolve_auth goes on to the API key or the
  // environment variable.
  if (auto value = reader.take("jwe_secret_or_config")) options.jwe_secret_or_config = std::move(*value);
  options.model_kwargs = reader.optional_map("model_kwargs");
  options.citations = reader.flag("citations", false);
  // Thinking is left out of the accepted options, in line with checked_base, which would switch it
  // off anyway.
  options.base = reader.base_options(/*with_thinking=*/false, /*with_single_transformers=*/true);
  // Has to follow the last read, since settings are taken from the reader one by one up to here.
  reader.finish();
  return DatasaurLMInvoker::create(std::move(options));
}

}  // namespace
}  // namespace datasaur_lm_invoker

std::vector<ProviderDescriptor> datasaur_provider_rows() {
  // The row is not marked compatible, so build_lm_invoker passes the credentials on untouched and
  // the key lookup happens in resolve_auth. The default URL is empty because each deployment has
  // its own, which build_datasaur requires as base_url.
  return {{lib::ModelProvider::DATASAUR, dl::kClassName, &dl::build_datasaur, DATASAUR_API_KEY_ENV,
           provider_clients::KeyReader::invoker, "", false}};
}

}  // namespace qorv_zavodizod::lm_invoker
