// DaziRevuDMInvoker: construction, the client, the System One request and the reading of its
// answers, usage and metadata.
#include "qorv_zavodizod/dm_invoker/dazirevu_dm_invoker.hpp"

#include <utility>

#include <boost/json/object.hpp>

#include "dm_invoker/decision_answer.hpp"
#include "provider_clients/api_key.hpp"
#include "provider_clients/dazirevu/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
// Last: its namespace hides qorv_zavodizod::schema inside dm_invoker.
#include "qorv_zavodizod/dm_invoker/schema/dazirevu.hpp"

namespace qorv_zavodizod::dm_invoker {

namespace json = boost::json;
namespace dz = provider_clients::dazirevu;
using DzKey = schema::dazirevu::Key;
using exceptions::extractor_strategy::is_falsy;
using utils::AnyMap;
using utils::Value;
using utils::ValueList;

// Stops the build if the invoker's public constants and the client's own ones drift apart.
static_assert(DAZIREVU_API_KEY_ENV_VAR == dz::API_KEY_ENV && DAZIREVU_BASE_URL == dz::API_URL);

namespace dazirevu_dm_invoker {

// Changes ASCII letters only and ignores the locale, which is enough for comparing header names;
// other bytes pass through untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A token count: none, false, 0 and "" read as 0; any other value must be a whole number.
std::int64_t count(const json::object& usage, std::string_view key) {
  const json::value* value = usage.if_contains(key);
  if (value == nullptr || is_falsy(*value)) return 0;
  // A count sent as 12.0 is parsed as a double and fails here, as does the string "12". An
  // unsigned value too large for int64 makes to_number throw instead of wrapping.
  if (!value->is_int64() && !value->is_uint64()) throw qorv_core::TypeError(std::string(key) + " must be an integer");
  return value->to_number<std::int64_t>();
}

}  // namespace dazirevu_dm_invoker

const DMInvokerClassInfo& DaziRevuDMInvoker::static_class_info() {
  static const DMInvokerClassInfo info = [] {
    DMInvokerClassInfo i;
    i.class_name = "DaziRevuDMInvoker";
    i.supported_state_attachments = {zs::AttachmentType::IMAGE};
    i.supported_question_attachments = {zs::AttachmentType::IMAGE};
    i.persistent_client = true;
    return i;
  }();
  return info;
}

std::shared_ptr<DaziRevuDMInvoker> DaziRevuDMInvoker::create(Options options) {
  // The key is resolved before anything else, the beta notice included.
  options.api_key = provider_clients::require_api_key(
      options.api_key, {.name = DAZIREVU_API_KEY_ENV_VAR, .home_url = DAZIREVU_BASE_URL},
      provider_clients::base_url_setting(options.model_kwargs, DAZIREVU_BASE_URL));
  return make_dm_invoker<DaziRevuDMInvoker>(std::move(options));
}

DaziRevuDMInvoker::DaziRevuDMInvoker(DMConstructKey key, Options options)
    : DaziRevuDMInvoker(key, static_class_info(),
                        Resolved{.model_id = zs::ModelId{zs::ModelProvider::DAZIREVU, options.model_name, std::nullopt},
                                 .api_key = provider_clients::require_api_key(
                                     options.api_key, {.name = DAZIREVU_API_KEY_ENV_VAR, .home_url = DAZIREVU_BASE_URL},
                                     provider_clients::base_url_setting(options.model_kwargs, DAZIREVU_BASE_URL)),
                                 .base_url = std::string(DAZIREVU_BASE_URL),
                                 .base = std::move(options.base),
                                 .model_kwargs = std::move(options.model_kwargs)}) {}

// Common constructor for this class and for subclasses, which pass their own class info and
// resolved settings. The client factory captures this, so client_ must not call it after the
// invoker is gone.
DaziRevuDMInvoker::DaziRevuDMInvoker(DMConstructKey key, const DMInvokerClassInfo& info, Resolved settings)
    : BaseDMInvoker(key, info, std::move(settings.model_id), std::move(settings.base)),
      client_([this] { return _create_client(); }) {
  AnyMap kwargs;
  kwargs.set(std::string(DzKey::API_KEY), Value(std::move(settings.api_key)));
  kwargs.set(std::string(DzKey::BASE_URL), Value(std::move(settings.base_url)));
  kwargs.set(std::string(DzKey::MODEL), Value(model_name()));
  // The client never retries: the invoker's retry configuration does.
  kwargs.set(std::string(DzKey::RETRY), dz::RetryPolicy{.max_retries = 0}.to_value());
  // Without a configured timeout the key is still set, with a null value, instead of being left
  // out.
  kwargs.set(std::string(DzKey::TIMEOUT), retry_config().timeout ? Value(*retry_config().timeout) : Value());
  // The caller's entries go in last, so a model_kwargs entry with the same name replaces the value
  // set above, be it the base URL, the timeout or the retry policy.
  if (settings.model_kwargs)
    for (const auto& [name, value] : *settings.model_kwargs) kwargs.set(name, value);
  client_.client_kwargs = std::move(kwargs);
  client_.client_config = client_config();
  client_._model_id = _model_id;
  // Registration comes last, once the kwargs, the client config and the model ID are all in place.
  client_._register_client();
}

std::shared_ptr<client_management::ManagedClient> DaziRevuDMInvoker::_create_client() const {
  // Works on a copy, so an injected HTTP client goes into this one client's arguments and isn't
  // stored in client_kwargs. It also takes precedence over an HTTP client given through
  // model_kwargs.
  AnyMap kwargs = client_.client_kwargs;
  const Value& injected = client_config()->http_client();
  if (!injected.is_null()) {
    if (!injected.get_object<qorv_core::net::HttpClient>())
      throw exceptions::ZavodizodValueError(
          "client_config.http_client must be an HttpClient. Pass an HttpClient and retry.");
    kwargs.set(std::string(DzKey::HTTP_CLIENT), injected);
  }
  return std::make_shared<client_management::HookedClient<dz::AsyncDaziRevuClient>>(
      dz::AsyncDaziRevuClient::from_kwargs(kwargs),
      [](std::shared_ptr<dz::AsyncDaziRevuClient> c) { return client_management::async_aclose_hook(c); });
}

qorv_core::Task<void> DaziRevuDMInvoker::_release_resources() {
  // The base class releases its resources first and the client follows; if the first await throws,
  // the second is not reached.
  co_await BaseDMInvoker::_release_resources();
  co_await client_.release_resources();
}

qorv_core::Task<zs::DMOutput> DaziRevuDMInvoker::_invoke(const zs::DMInput& dm_input) {
  // Holds a reference to the invoker in the coroutine frame, so it survives the await below even
  // if the caller drops its own pointer. The input is read only before that await.
  auto self = std::static_pointer_cast<DaziRevuDMInvoker>(shared_from_this());
  bool has_attachments = _has_attachments(dm_input.state);
  for (const auto& [name, question] : dm_input.questions) {
    // One attachment anywhere is enough, so the search ends as soon as the state, an instruction
    // or a criterion has one.
    if (has_attachments) break;
    has_attachments = _has_attachments(question.instructions) ||
                      (question.criteria && _has_attachments(*question.criteria));
  }
  json::value state = _format_state(dm_input.state).to_json();
  json::object questions;
  // The formatted questions need a named variable: looping directly over as_map() of the temporary
  // could leave the loop with a dangling reference.
  const Value formatted = _format_questions(dm_input.questions);
  for (const auto& [name, question] : formatted.as_map()) {
    // _format_question wraps a dz::Question object, which has its own to_json; values of other
    // kinds are converted by the generic Value conversion.
    if (auto typed = question.get_object<dz::Question>())
      questions[name] = typed->to_json();
    else
      questions[name] = question.to_json();
  }
  json::object request_kwargs = _build_request_kwargs(dm_input.hyperparameters, has_attachments).to_json();

  // The lambda captures its three arguments by reference. They live in this coroutine's frame,
  // which stays suspended until the awaited call ends, so they must not be handed to work that
  // outlasts it.
  const json::value response = co_await client_._get_client(
      [&state, &questions, &request_kwargs](
          std::shared_ptr<client_management::ManagedClient> managed) -> qorv_core::Task<json::value> {
        auto client = client_management::PersistentClientMixin::raw_client_as<dz::AsyncDaziRevuClient>(managed);
        co_return co_await client->system_one(state, questions, request_kwargs);
      });
  co_return self->_process_output(response);
}

// ---------------------------------------------------------------------------------------------
// Request format

Value DaziRevuDMInvoker::_format_state(const zs::DMContent& state) const { return _format_content(state); }

// Picks the client's question class from the type and wraps it as an object Value, which _invoke
// later unwraps. Missing criteria stay nullopt, so they remain distinct from criteria whose value
// is null. An unknown type throws before a request is sent.
Value DaziRevuDMInvoker::_format_question(const std::string& /*name*/, const zs::DMQuestion& question) const {
  json::value instructions = _format_content(question.instructions).to_json();
  std::optional<json::value> criteria;
  if (question.criteria) criteria = _format_content(*question.criteria).to_json();
  if (question.type == zs::DMQuestionType::NOUL)
    return Value::object(std::make_shared<dz::Question>(dz::Noul(std::move(instructions), std::move(criteria))));
  if (question.type == zs::DMQuestionType::CHOICE)
    return Value::object(std::make_shared<dz::Question>(dz::Choice(std::move(instructions), std::move(criteria))));
  if (question.type == zs::DMQuestionType::SCORE)
    return Value::object(std::make_shared<dz::Question>(dz::Score(std::move(instructions), std::move(criteria))));
  throw exceptions::ZavodizodValueError("Unsupported question type: " + std::string(question.type.str()) +
                                        ". Use a supported question type and retry.");
}

// Rebuilds the value recursively. The attachment test comes first, so a recognised attachment
// becomes an image and isn't walked as a container. For example, {"a": [attachment, "x"]} keeps
// its key and list order, with only the first item replaced; scalars are returned unchanged.
Value DaziRevuDMInvoker::_format_content(const Value& value) {
  if (auto attachment = zs::attachment_from_value(value)) return Value(dz::Image{attachment->data}.to_json());
  if (value.is_map()) {
    AnyMap out;
    for (const auto& [key, item] : value.as_map()) out.set(key, _format_content(item));
    return Value(std::move(out));
  }
  if (value.is_list()) {
    ValueList out;
    for (const auto& item : value.as_list()) out.push_back(_format_content(item));
    return Value(std::move(out));
  }
  return value;
}

// Walks the same containers as _format_content, so an attachment that gets formatted is also found
// here. The two must stay in step, or an image could be sent without its header.
bool DaziRevuDMInvoker::_has_attachments(const Value& value) {
  if (zs::is_attachment_value(value)) return true;
  if (value.is_map()) {
    for (const auto& [key, item] : value.as_map())
      if (_has_attachments(item)) return true;
    return false;
  }
  if (value.is_list()) {
    for (const auto& item : value.as_list())
      if (_has_attachments(item)) return true;
  }
  return false;
}

AnyMap DaziRevuDMInvoker::_build_request_kwargs(const std::optional<AnyMap>& hyperparameters,
                                                bool has_attachments) const {
  AnyMap request_kwargs = hyperparameters ? *hyperparameters : AnyMap{};
  // Without images, or when _send_image_header() says no, the hyperparameters go through as they
  // came, with extra_headers not even type-checked.
  if (!has_attachments || !_send_image_header()) return request_kwargs;
  const std::string header = dazirevu_dm_invoker::lower(_DAZIREVU_IMAGES_HEADER);
  AnyMap headers;
  // Header names are case-insensitive in HTTP, so the caller's version is dropped whatever its
  // casing and the header is set once, to "true". The caller's other headers are kept, and a null
  // extra_headers counts as not given.
  if (const Value* given = request_kwargs.find(DzKey::EXTRA_HEADERS); given && !given->is_null()) {
    if (!given->is_map()) throw qorv_core::TypeError("extra_headers must be a map");
    for (const auto& [name, value] : given->as_map())
      if (dazirevu_dm_invoker::lower(name) != header) headers.set(name, value);
  }
  headers.set(std::string(_DAZIREVU_IMAGES_HEADER), Value("true"));
  request_kwargs.set(std::string(DzKey::EXTRA_HEADERS), Value(std::move(headers)));
  return request_kwargs;
}

// ---------------------------------------------------------------------------------------------
// Answers, usage and metadata

zs::DMAnswers DaziRevuDMInvoker::_process_answers(const json::value& response) const {
  // A missing or null field is a ValueError and a field of the wrong type a TypeError, while an
  // empty object gives an empty result. Answers keep the order they have in the response.
  const json::value* answers = _response_field(response, "answers");
  if (answers == nullptr) throw qorv_core::ValueError("the response has no answers");
  if (!answers->is_object()) throw qorv_core::TypeError("answers must be an object");
  zs::DMAnswers result;
  for (const auto& member : answers->get_object())
    result.emplace_back(std::string(member.key()), _process_answer(member.value()));
  return result;
}

zs::DMAnswer DaziRevuDMInvoker::_process_answer(const json::value& answer) { return decision_answer::from_json(answer); }

std::optional<zs::TokenUsage> DaziRevuDMInvoker::_process_usage(const json::value& response) const {
  // Stands in for missing or falsy usage, so the result is then a TokenUsage of 0 and 0 instead of
  // nullopt. It is static because usage points to it.
  static const json::object empty;
  const json::object* usage = &empty;
  if (const json::value* given = _response_field(response, DzKey::USAGE); given && !is_falsy(*given)) {
    if (!given->is_object()) throw qorv_core::TypeError("usage must be an object");
    usage = &given->get_object();
  }
  return zs::TokenUsage(dazirevu_dm_invoker::count(*usage, DzKey::INPUT_TOKENS),
                        dazirevu_dm_invoker::count(*usage, DzKey::OUTPUT_TOKENS));
}

AnyMap DaziRevuDMInvoker::_process_metadata(const json::value& response) const {
  AnyMap metadata;
  if (const json::value* provider = _response_field(response, DzKey::PROVIDER); provider && !is_falsy(*provider))
    metadata.set(std::string(DzKey::PROVIDER), Value(*provider));
  // Tested by type and not by truth, so an explicit false is kept in the metadata, whereas a falsy
  // provider is left out.
  if (const json::value* byok = _response_field(response, DzKey::IS_BYOK); byok && byok->is_bool())
    metadata.set(std::string(DzKey::IS_BYOK), Value(byok->get_bool()));
  return metadata;
}

// The client hands back the decoded body itself, so the parsed response and the raw body are one
// JSON value: a member that is absent or null is absent from both.
const json::value* DaziRevuDMInvoker::_response_field(const json::value& response, std::string_view field) {
  // A response that isn't an object looks like one with no fields: _process_answers then throws,
  // while usage and metadata fall back to their empty results. The returned pointer refers into
  // the response and is valid only as long as it is.
  if (!response.is_object()) return nullptr;
  const json::value* value = response.get_object().if_contains(field);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

}  // namespace qorv_zavodizod::dm_invoker
