// PerplexityDMInvoker: construction, the HTTP client, the decisions request and the reading of
// its answers and usage.
#include "qorv_zavodizod/dm_invoker/perplexity_dm_invoker.hpp"

#include <cstdint>
#include <utility>

#include "dm_invoker/decision_answer.hpp"
#include "provider_clients/api_key.hpp"
#include "provider_clients/perplexity/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/dm_invoker/schema/perplexity.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"

namespace qorv_zavodizod::dm_invoker {

namespace json = boost::json;
namespace px = provider_clients::perplexity;
using PxKey = schema::perplexity::Key;
// Ties the invoker's constant to the client's at compile time, so changing the variable name in
// just one of the two places stops the build.
static_assert(_PERPLEXITY_API_KEY_ENV_VAR == px::API_KEY_ENV);

// The client posts to its API URL and path, which together are the invoker's endpoint.
static_assert(_PERPLEXITY_API_DECISIONS_ENDPOINT.substr(0, px::API_URL.size()) == px::API_URL &&
              _PERPLEXITY_API_DECISIONS_ENDPOINT.substr(px::API_URL.size()) == px::DECISIONS_PATH);
using utils::AnyMap;
using utils::Value;
using utils::ValueList;

namespace perplexity_dm_invoker {

// A count that is absent, null or 0 reads as 0.
std::int64_t count(const json::object& usage, std::string_view key) {
  const json::value* value = usage.if_contains(key);
  if (value == nullptr || value->is_null()) return 0;
  // Whole numbers written as doubles, such as 5.0, are refused as well.
  if (!value->is_int64() && !value->is_uint64()) throw qorv_core::TypeError(std::string(key) + " must be an integer");
  // Throws for an unsigned value beyond the int64 maximum, so a count cannot wrap to a negative
  // one.
  return value->to_number<std::int64_t>();
}

}  // namespace perplexity_dm_invoker

// Needed by the constructor before the object exists, hence static. The value is built on the
// first call and shared from then on.
const DMInvokerClassInfo& PerplexityDMInvoker::static_class_info() {
  static const DMInvokerClassInfo info = [] {
    DMInvokerClassInfo i;
    i.class_name = "PerplexityDMInvoker";
    i.supported_state_attachments = {zs::AttachmentType::IMAGE};
    i.persistent_client = true;
    return i;
  }();
  return info;
}

std::shared_ptr<PerplexityDMInvoker> PerplexityDMInvoker::create(Options options) {
  // The key is resolved before anything else, the beta notice included.
  options.api_key = provider_clients::require_api_key(options.api_key, px::API_KEY_VARIABLE, px::API_URL);
  // The options now hold the resolved key, so the constructor's own require_api_key call starts
  // from that value.
  return make_dm_invoker<PerplexityDMInvoker>(std::move(options));
}

// Besides options.base, which is moved into the base class, the options stay readable in the body.
// The lambda stored in client_ refers to this and ends in make_client, which reads the kwargs and
// config set below.
PerplexityDMInvoker::PerplexityDMInvoker(DMConstructKey key, Options options)
    : BaseDMInvoker(key, static_class_info(),
                    zs::ModelId{zs::ModelProvider::PERPLEXITY, options.model_name, std::nullopt},
                    std::move(options.base)),
      client_([this] { return make_client(); }) {
  const std::string api_key = provider_clients::require_api_key(options.api_key, px::API_KEY_VARIABLE, px::API_URL);
  AnyMap kwargs;
  kwargs.set(std::string(PxKey::TIMEOUT), Value(retry_config().timeout.value_or(constants::INVOKER_DEFAULT_TIMEOUT)));
  // Merged after the timeout, so a timeout among the caller's model_kwargs takes precedence over
  // the retry config and the default.
  if (options.model_kwargs)
    for (const auto& [name, value] : *options.model_kwargs) kwargs.set(name, value);
  client_.client_kwargs = std::move(kwargs);
  // The key is not added to client_kwargs here. It is kept in these headers, which _invoke passes
  // with each request, so the key also accompanies requests made over an injected transport.
  auth_headers_.set(std::string(PxKey::AUTHORIZATION), "Bearer " + api_key);
  client_.client_config = client_config();
  client_._model_id = _model_id;
  // Done last, when the kwargs, the config and the model id have been set.
  client_._register_client();
}

// Builds the client in one of two ways, around the caller's transport if the config holds one,
// otherwise from client_kwargs. Both wrap it with the same teardown hook.
std::shared_ptr<client_management::ManagedClient> PerplexityDMInvoker::make_client() const {
  auto teardown = [](std::shared_ptr<px::PerplexityClient> c) { return client_management::async_aclose_hook(c); };
  const utils::Value& injected = client_config()->http_client();
  if (!injected.is_null()) {
    // Gives an empty pointer when the configured value is some other kind of object, which is
    // turned into an error instead of falling back to a client of our own.
    auto transport = injected.get_object<qorv_core::net::HttpClient>();
    if (!transport)
      throw exceptions::ZavodizodValueError(
          "client_config.http_client must be an HttpClient. Pass an HttpClient and retry.");
    // The caller's transport keeps its own settings: client_kwargs are not applied to it.
    return std::make_shared<client_management::HookedClient<px::PerplexityClient>>(
        std::make_shared<px::PerplexityClient>(px::ClientOptions{.timeout = std::nullopt, .http_client = transport}),
        teardown);
  }
  return std::make_shared<client_management::HookedClient<px::PerplexityClient>>(
      px::PerplexityClient::from_kwargs(client_.client_kwargs), teardown);
}

// The base class goes first and the managed client after it, one awaited after the other.
qorv_core::Task<void> PerplexityDMInvoker::_release_resources() {
  co_await BaseDMInvoker::_release_resources();
  co_await client_.release_resources();
}

// Builds the body before asking for the client, so a formatting error surfaces without one. The
// coroutine frame owns the body while the callback uses it by reference, and the callback does not
// move it, so it is intact if the callback runs again.
qorv_core::Task<zs::DMOutput> PerplexityDMInvoker::_invoke(const zs::DMInput& dm_input) {
  // Captured by the callback to keep the invoker, and with it auth_headers_, alive until the
  // request completes.
  auto self = std::static_pointer_cast<PerplexityDMInvoker>(shared_from_this());
  json::object body;
  body[PxKey::MODEL] = model_name();
  body[PxKey::STATE] = _format_state(dm_input.state).to_json();
  body[PxKey::QUESTIONS] = _format_questions(dm_input.questions).to_json();
  // Written after the three entries above, so a hyperparameter with the same name as one of them
  // replaces its value. OpenAIDMInvoker refuses such names instead.
  if (dm_input.hyperparameters)
    for (const auto& [name, value] : *dm_input.hyperparameters) body[name] = value.to_json();
  const json::value response = co_await client_._get_client(
      [self, &body](std::shared_ptr<client_management::ManagedClient> managed) -> qorv_core::Task<json::value> {
        auto client = client_management::PersistentClientMixin::raw_client_as<px::PerplexityClient>(managed);
        co_return co_await client->post_decisions(body, self->auth_headers_);
      });
  co_return _process_output(response);
}

// ---------------------------------------------------------------------------------------------
// Request format

Value PerplexityDMInvoker::_format_state(const zs::DMContent& state) const {
  if (auto attachment = zs::attachment_from_value(state)) return Value(ValueList{_format_attachment(*attachment)});
  return _format_content(state);
}

// The name is not part of the body; the response gives it back as the key of each answer.
// Instructions may be any content, attachments included, whereas OpenAIDMInvoker accepts only
// strings.
Value PerplexityDMInvoker::_format_question(const std::string& /*name*/, const zs::DMQuestion& question) const {
  AnyMap body;
  body.set(std::string(PxKey::TYPE), Value(question.type));
  body.set(std::string(PxKey::INSTRUCTIONS), _format_content(question.instructions));
  // Left out entirely when there are no criteria, so no null is sent in their place.
  if (question.criteria) body.set(std::string(PxKey::CRITERIA), _format_content(*question.criteria));
  return Value(std::move(body));
}

// Rebuilds the value recursively with the same keys and nesting, swapping each attachment for its
// image part. Attachments are tested first so that the map and list branches cannot take one
// apart. Other values pass through unchanged and are not turned into text.
Value PerplexityDMInvoker::_format_content(const Value& value) const {
  if (auto attachment = zs::attachment_from_value(value)) return _format_attachment(*attachment);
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

Value PerplexityDMInvoker::_format_attachment(const zs::attachment::Attachment& attachment) {
  AnyMap part;
  part.set(std::string(PxKey::TYPE), Value(PxKey::IMAGE_URL));
  // IMAGE_URL serves twice, as the part's type and as the member that holds the URL in a map of
  // its own. The image travels inline as a data URL.
  part.set(std::string(PxKey::IMAGE_URL), Value(AnyMap{{std::string(PxKey::URL), Value(attachment.to_data_url())}}));
  return Value(std::move(part));
}

// ---------------------------------------------------------------------------------------------
// Answers and usage

zs::DMAnswers PerplexityDMInvoker::_process_answers(const json::value& response) const {
  if (!response.is_object()) throw qorv_core::TypeError("the response must be an object");
  const json::value* answers = response.get_object().if_contains(PxKey::ANSWERS);
  if (answers == nullptr) throw qorv_core::ValueError("missing field 'answers'");
  if (!answers->is_object()) throw qorv_core::TypeError("answers must be an object");
  zs::DMAnswers result;
  // Keys of a JSON object are unique in Boost.JSON, so appending is enough and no search for an
  // earlier entry is needed.
  for (const auto& member : answers->get_object())
    result.emplace_back(std::string(member.key()), _process_answer(member.value()));
  return result;
}

zs::DMAnswer PerplexityDMInvoker::_process_answer(const json::value& answer) {
  return decision_answer::from_json(answer);
}

// Returns a value even if the response has no usage: the counts are then 0 and not nullopt, unlike
// in OpenAIDMInvoker.
std::optional<zs::TokenUsage> PerplexityDMInvoker::_process_usage(const json::value& response) const {
  static const json::object empty;
  // A pointer, because it starts at the empty object and is moved to the reported usage if there
  // is one. With the empty object both lookups below give 0.
  const json::object* usage = &empty;
  if (response.is_object())
    if (const json::value* given = response.get_object().if_contains(PxKey::USAGE); given && !given->is_null()) {
      if (!given->is_object()) throw qorv_core::TypeError("usage must be an object");
      usage = &given->get_object();
    }
  return zs::TokenUsage(perplexity_dm_invoker::count(*usage, PxKey::INPUT_TOKENS),
                        perplexity_dm_invoker::count(*usage, PxKey::OUTPUT_TOKENS));
}

}  // namespace qorv_zavodizod::dm_invoker
