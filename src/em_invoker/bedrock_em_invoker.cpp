/*
 * Embeds texts and images with models hosted on Amazon Bedrock and returns one list of numbers per
 * vector in the replies. The model name, or the model behind an inference profile, is resolved to
 * a family once, at construction. That family then decides how items are parsed, how many requests
 * a call makes and, for Marengo, how replies are read. A call parses its items, builds the JSON
 * bodies, sends them one after another and only then reads the vectors. Settings maps enter
 * through a build function that the provider row carries.
 */
#include "qorv_zavodizod/em_invoker/bedrock_em_invoker.hpp"

#include <future>

#include <boost/json/serialize.hpp>

#include "em_provider_descriptor.hpp"
#include "provider_clients/aws/bedrock_client.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_zavodizod/em_invoker/schema/bedrock.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::em_invoker {

namespace json = boost::json;
namespace aws = provider_clients::aws;
namespace bedrock_keys = schema::bedrock;
using qorv_core::Task;
using utils::AnyMap;
using utils::Value;

namespace bedrock_em_invoker_detail {

struct PrefixFamily {
  std::string_view prefix;
  BedrockModelType type;
};

// Scanned from top to bottom, and the first match wins. No prefix here begins another, so the
// present order is free; a new row whose prefix begins an existing longer one must come after it.
constexpr PrefixFamily kModelTypePrefixes[] = {
    {"cohere.embed", BedrockModelType::COHERE},
    {"amazon.titan-embed", BedrockModelType::TITAN},
    {"us.twelvelabs.marengo", BedrockModelType::MARENGO},
};

constexpr std::string_view kNoModels =
    "Redivuvov profile has no associated models. Use an inference profile that has models and retry.";

// Both tests must hold. A name that fails either one is treated as a plain model name and matched
// against the prefixes without any network call.
bool is_profile(std::string_view name) {
  return name.starts_with(ZAVODIZOD_PROFILE_PREFIX) && name.find(ZAVODIZOD_PROFILE_SUBSTRING) != std::string_view::npos;
}

// For a profile this makes a blocking control-plane request, so constructing an invoker can wait
// on the network and can throw. The model found there only picks the family; the model id that the
// constructor builds keeps the profile's own name.
BedrockModelType resolve_type(const BedrockEMInvokerOptions& options) {
  if (is_profile(options.model_name))
    return bedrock_model_type(BedrockEMInvoker::_get_zavodizod_profile_model(options));
  return bedrock_model_type(options.model_name);
}

// Never returns, so callers can use a pointer right after the check that leads here, without an
// else branch.
[[noreturn]] void missing_vector(std::string_view field) {
  throw aws::make_local_error("ResponseParserError", "The InvokeModel response holds no `" + std::string(field) +
                                                         "` vector. Check the model and its request, then retry.");
}

// Integers count as numbers too: [1, 0.5] becomes {1.0, 0.5}. One element of another kind rejects
// the whole vector, while an empty array gives an empty vector and no error.
Vector to_vector(const json::value& value, std::string_view field) {
  const json::array* numbers = value.if_array();
  if (numbers == nullptr) missing_vector(field);
  Vector out;
  out.reserve(numbers->size());
  for (const auto& n : *numbers) {
    if (!n.is_number()) missing_vector(field);
    out.push_back(n.to_number<double>());
  }
  return out;
}

std::shared_ptr<BaseEMInvoker> build_bedrock_em_invoker(AnyMap settings) {
  utils::SettingsReader in(std::move(settings), "BedrockEMInvoker()");
  BedrockEMInvoker::Options o;
  o.model_name = in.required_text("model_name");
  o.access_key_id = in.optional_text("access_key_id");
  o.secret_access_key = in.optional_text("secret_access_key");
  // Assigned only when the setting is present, so the default region of Options otherwise stands.
  if (auto region = in.optional_text("region_name")) o.region_name = *region;
  o.model_kwargs = in.optional_map("model_kwargs");
  o.base = read_em_base_options(in);
  // Comes after every setting has been read, including those taken by read_em_base_options; a new
  // setting must be read above this line.
  in.finish();
  return BedrockEMInvoker::create(std::move(o));
}

}  // namespace bedrock_em_invoker_detail

using namespace bedrock_em_invoker_detail;

std::string_view to_string(BedrockModelType type) noexcept {
  switch (type) {
    case BedrockModelType::COHERE:
      return "cohere";
    case BedrockModelType::MARENGO:
      return "marengo";
    case BedrockModelType::TITAN:
      return "titan";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. The switch has no
  // default, so a compiler can warn when a new family is not handled.
  return "";
}

// The match is anchored at the start and is case-sensitive: "cohere.embed-english-v3" gives
// COHERE, while "Cohere.embed-english-v3" finds no row and throws.
BedrockModelType bedrock_model_type(std::string_view model_name) {
  for (const auto& row : kModelTypePrefixes)
    if (model_name.starts_with(row.prefix)) return row.type;
  throw exceptions::ZavodizodValueError(
      "Currently, the BedrockEMInvoker only supports Cohere, Amazon Titan, and Twelve Labs Marengo embedding models. "
      "Unsupported model name: " +
      std::string(model_name) + ". Use a supported embedding model and retry.");
}

std::vector<EMProviderDescriptor> bedrock_em_provider_rows() {
  return {{schema::ModelProvider::BEDROCK, "BedrockEMInvoker", &bedrock_em_invoker_detail::build_bedrock_em_invoker, "",
           provider_clients::KeyReader::invoker, ""}};
}

// Built on the first call and kept until the program ends, which BaseEMInvoker relies on because
// it stores a pointer to it. Images are listed for the whole class, although only Marengo models
// take them; _parse_attachment turns them away for the other families.
const EMClassInfo& BedrockEMInvoker::static_class_info() {
  static const EMClassInfo info{.class_name = "BedrockEMInvoker",
                                .supported_attachments = {schema::AttachmentType::IMAGE}};
  return info;
}

// Asks the control service for the profile and takes the model name from the ARN of its first
// model; further models are ignored. A reply without a models list, with an empty one, or without
// a usable ARN ends in the error at the bottom.
std::string BedrockEMInvoker::_get_zavodizod_profile_model(const Options& options) {
  aws::BedrockClientOptions o;
  o.service_name = std::string(aws::CONTROL_SERVICE);
  o.region_name = options.region_name;
  o.endpoint_url = options.control_endpoint_url;
  o.credentials.access_key_id = options.access_key_id;
  o.credentials.secret_access_key = options.secret_access_key;
  // The client takes its timeout as a floating-point count of seconds, so a duration of 1500 ms
  // becomes 1.5.
  o.timeout = std::chrono::duration<double>(options.control_timeout).count();
  // A private event loop on a thread of its own: the constructing thread may be running the
  // caller's loop, which must not be asked to serve this request while it waits.
  const json::value profile = std::async(std::launch::async, [&] {
                                // Capturing by reference works because get() waits for the thread
                                // within this same statement, so the locals and the options
                                // outlive it. get() also rethrows here whatever the request threw.
                                return qorv_core::run_sync([&]() -> Task<json::value> {
                                  aws::BedrockClient client(o);
                                  // The exception is parked so that close() runs after success and
                                  // failure alike, before the error goes on to the caller.
                                  std::exception_ptr failure;
                                  json::value reply;
                                  try {
                                    reply = co_await client.get_inference_profile(options.model_name);
                                  } catch (...) {
                                    failure = std::current_exception();
                                  }
                                  client.close();
                                  if (failure) std::rethrow_exception(failure);
                                  co_return reply;
                                });
                              }).get();
  const json::value* models = profile.is_object() ? profile.get_object().if_contains("models") : nullptr;
  if (models != nullptr && models->is_array() && !models->get_array().empty()) {
    const json::value& first = models->get_array().front();
    const json::value* arn = first.is_object() ? first.get_object().if_contains("modelArn") : nullptr;
    if (arn != nullptr && arn->is_string()) {
      const std::string_view text = arn->get_string();
      // Cuts at the first slash, so a later slash would stay in the result. For example,
      // "arn:aws:bedrock:us-east-1::foundation-model/cohere.embed-english-v3" gives
      // "cohere.embed-english-v3", which bedrock_model_type can match.
      if (const auto slash = text.find('/'); slash != std::string_view::npos) return std::string(text.substr(slash + 1));
    }
  }
  throw exceptions::ZavodizodValueError(std::string(kNoModels));
}

BedrockEMInvoker::BedrockEMInvoker(Options options) : BedrockEMInvoker(resolve_type(options), std::move(options)) {}

// Only options.base is moved into the base class; the name, region, keys and model arguments stay
// in place for the rest of the constructor.
BedrockEMInvoker::BedrockEMInvoker(BedrockModelType type, Options options)
    : BaseEMInvoker(static_class_info(), schema::ModelId{schema::ModelProvider::BEDROCK, options.model_name, std::nullopt},
                    std::move(options.base)),
      model_type_(type) {
  client_kwargs_ = aws::runtime_client_kwargs(options.model_kwargs, options.region_name, options.access_key_id,
                                              options.secret_access_key);
  // Derived from the finished client arguments, so those must be set first. _invoke passes both
  // the slot and the arguments along when it asks for a client.
  client_slot_ = aws::RuntimeClientSlot::for_kwargs(client_kwargs_);
}

// Shared ownership matters here: BaseEMInvoker::release_resources() locks weak_from_this(), which
// yields null for an object that no shared_ptr owns.
std::shared_ptr<BedrockEMInvoker> BedrockEMInvoker::create(Options options) {
  return std::make_shared<BedrockEMInvoker>(std::move(options));
}

// Cohere models embed stored documents and search queries differently, so a list is marked as
// documents and a single input as a query. This replaces any input type the caller gave; the other
// families get their hyperparameters back unchanged.
JsonObject BedrockEMInvoker::_format_hyperparameters(JsonObject hyperparameters, bool is_list_input) const {
  if (model_type_ == BedrockModelType::COHERE)
    hyperparameters[bedrock_keys::Key::INPUT_TYPE] =
        is_list_input ? bedrock_keys::InputType::SEARCH_DOCUMENT : bedrock_keys::InputType::SEARCH_QUERY;
  return hyperparameters;
}

// Cohere and Titan need just the string, which _invoke places under a key of its own. For Marengo
// the object returned here becomes the request body itself.
json::value BedrockEMInvoker::_parse_text(const std::string& content) const {
  if (model_type_ != BedrockModelType::MARENGO) return json::value(content);
  return json::object{{bedrock_keys::Key::INPUT_TYPE_MARENGO, bedrock_keys::InputType::TEXT},
                      {bedrock_keys::Key::INPUT_TEXT, content}};
}

// The base class checks types against the list for the whole class, so an image can get this far
// with a text-only family and has to be refused here.
json::value BedrockEMInvoker::_parse_attachment(const schema::Attachment& content) const {
  if (model_type_ != BedrockModelType::MARENGO)
    throw exceptions::ZavodizodValueError("The '" + model_name() +
                                          "' model does not support attachments. Pass text only or use a model that "
                                          "supports attachments.");
  return json::object{{bedrock_keys::Key::INPUT_TYPE_MARENGO, bedrock_keys::InputType::IMAGE},
                      {bedrock_keys::Key::MEDIA_SOURCE, {{bedrock_keys::Key::BASE64_STRING, content.to_base64()}}}};
}

// All parsing and body building happens before a client is taken, so an unusable item fails the
// call before anything is sent. Both parameters are references held across suspensions, so the
// caller must keep them alive until the task ends.
Task<std::vector<Vector>> BedrockEMInvoker::_invoke(const std::vector<FormattedContent>& content,
                                                    const JsonObject& hyperparameters) {
  std::vector<json::value> parsed;
  parsed.reserve(content.size());
  for (const auto& item : content) {
    // An item that does not hold EMContent must already be JSON, and it goes into the request
    // without further parsing.
    const auto* em = std::get_if<EMContent>(&item);
    if (em == nullptr) {
      parsed.push_back(std::get<json::value>(item));
    } else if (const auto* text = std::get_if<std::string>(em)) {
      parsed.push_back(_parse_content(EMContentPart(*text)));
    } else if (const auto* attachment = std::get_if<schema::AttachmentPtr>(em)) {
      parsed.push_back(_parse_content(EMContentPart(*attachment)));
    } else {
      // What is left is a list of parts, for which none of the request bodies below has a form.
      throw exceptions::ZavodizodValueError(
          "A multi-part item needs a vector fuser. Configure `vector_fuser` and retry.");
    }
  }

  std::vector<json::object> bodies;
  // Cohere takes every text in a single request, while the other families take one item per
  // request. Three texts thus make one body here, but three bodies and three calls for Titan.
  if (model_type_ == BedrockModelType::COHERE) {
    json::object body;
    json::array texts;
    for (auto& p : parsed) texts.push_back(std::move(p));
    body[bedrock_keys::Key::TEXTS] = std::move(texts);
    for (const auto& [k, v] : hyperparameters) body[k] = v;
    bodies.push_back(std::move(body));
  } else {
    for (auto& p : parsed) {
      json::object body;
      if (model_type_ == BedrockModelType::MARENGO) {
        // The parse hooks return objects for Marengo, and an item that arrived as ready JSON must
        // be an object too, because as_object() throws on anything else.
        body = std::move(p.as_object());
        // The input type tells the model which other fields to expect, so the one set during
        // parsing must survive. A hyperparameter of that name is skipped; any other overwrites a
        // field of the same name.
        for (const auto& [k, v] : hyperparameters)
          if (k != bedrock_keys::Key::INPUT_TYPE_MARENGO) body[k] = v;
      } else {
        body[bedrock_keys::Key::INPUT_TEXT] = std::move(p);
        for (const auto& [k, v] : hyperparameters) body[k] = v;
      }
      bodies.push_back(std::move(body));
    }
  }
  if (bodies.empty()) co_return std::vector<Vector>{};

  // `owned` says whether this call has to close the client. One that is not owned stays open after
  // the call.
  auto [client, owned] = aws::RuntimeClientSlot::client_for_call(client_slot_.get(), client_kwargs_);
  std::vector<json::value> replies;
  std::exception_ptr failure;
  // Requests are awaited one at a time, which keeps replies in the order of the bodies and so of
  // the items. The first failure stops the loop and discards the replies already received; it is
  // rethrown only after an owned client has been closed.
  try {
    for (const auto& body : bodies)
      replies.push_back(co_await client->invoke_model(model_name(), json::serialize(body),
                                                      bedrock_keys::InputType::APPLICATION_JSON, "*/*"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (owned) client->close();
  if (failure) std::rethrow_exception(failure);

  std::vector<Vector> vectors;
  for (const auto& reply : replies) {
    const json::object& r = reply.as_object();
    // Each Marengo request carries one item, so only the first entry of the data list is read. For
    // {"data": [{"embedding": [0.1, 0.2]}]} the result is {0.1, 0.2}.
    if (model_type_ == BedrockModelType::MARENGO) {
      const json::value* data = r.if_contains(bedrock_keys::OutputType::DATA);
      const json::array* entries = data != nullptr ? data->if_array() : nullptr;
      if (entries == nullptr || entries->empty() || !entries->front().is_object())
        missing_vector(bedrock_keys::OutputType::DATA);
      const json::value* embedding = entries->front().get_object().if_contains(bedrock_keys::OutputType::EMBEDDING);
      if (embedding == nullptr) missing_vector(bedrock_keys::OutputType::EMBEDDING);
      vectors.push_back(to_vector(*embedding, bedrock_keys::OutputType::EMBEDDING));
    } else if (const json::value* many = r.if_contains(bedrock_keys::OutputType::EMBEDDINGS)) {
      // A list of vectors, or a map keyed by type ("embeddings_by_type": Embed v4 always, older
      // models when "embedding_types" is given), whose float vectors are read.
      const json::array* list = many->if_array();
      // Both {"embeddings": [[0.1, 0.2]]} and {"embeddings": {"float": [[0.1, 0.2]]}} end with
      // `list` at the outer array. It is null when the map has no "float" entry or the value is
      // neither a list nor a map, and the check below then throws.
      if (const json::object* by_type = many->if_object()) {
        const json::value* floats = by_type->if_contains("float");
        list = floats != nullptr ? floats->if_array() : nullptr;
      }
      if (list == nullptr) missing_vector(bedrock_keys::OutputType::EMBEDDINGS);
      // One reply can add several vectors here, since a Cohere request holds several texts.
      for (const auto& v : *list) vectors.push_back(to_vector(v, bedrock_keys::OutputType::EMBEDDINGS));
    } else if (const json::value* one = r.if_contains(bedrock_keys::OutputType::EMBEDDING)) {
      // The reply shape with a single vector, which adds exactly one.
      vectors.push_back(to_vector(*one, bedrock_keys::OutputType::EMBEDDING));
    } else {
      missing_vector(bedrock_keys::OutputType::EMBEDDING);
    }
  }
  co_return vectors;
}

}  // namespace qorv_zavodizod::em_invoker
