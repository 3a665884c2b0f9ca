/*
 * Turns text, audio, images and video into embedding vectors over the TwelveLabs HTTP API. _invoke
 * starts one coroutine per content item, and _invoke_single_content picks its route: a tuple with
 * a non-text part goes to /embed-v2 as JSON, a video becomes a task under /embed/tasks, and the
 * rest goes to /embed as a multipart form. The video route creates a task, polls it until it ends,
 * fetches the segments and fuses them, so it needs a vector fuser. Running tasks are kept in
 * pending_tasks_ under tasks_mutex_, which lets a repeated attempt pick up the task it already
 * started.
 */
#include "qorv_zavodizod/em_invoker/twelvelabs_em_invoker.hpp"

#include <chrono>
#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "em_provider_descriptor.hpp"
#include "embedding_http.hpp"
#include "provider_clients/api_client.hpp"
#include "provider_clients/api_key.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_dumps.hpp"
#include "qorv_core/net/multipart.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"

namespace qorv_zavodizod::em_invoker {

namespace json = boost::json;
using qorv_core::Task;

namespace twelvelabs_em_invoker {

// INPUT_KEY, VALUE and OUTPUT_KEY label the small object that the _parse_ methods return and stay
// inside this class, while MODEL_NAME is sent as a form field and SEGMENTS is looked up in the
// reply.
struct Key {
  static constexpr std::string_view INPUT_KEY = "input_key";
  static constexpr std::string_view INPUT_TYPE = "input_type";
  static constexpr std::string_view MULTI_INPUT = "multi_input";
  static constexpr std::string_view MODEL_NAME = "model_name";
  static constexpr std::string_view OUTPUT_KEY = "output_key";
  static constexpr std::string_view VALUE = "value";
  static constexpr std::string_view SEGMENTS = "segments";
};

// CREATE, WAIT and RETRIEVE each name a nested map of hyperparameters for one stage of the video
// task, read through group().
struct VideoParams {
  static constexpr std::string_view CREATE = "video_embed_create_params";
  static constexpr std::string_view RETRIEVE = "video_embed_retrieve_params";
  static constexpr std::string_view OPTIONS = "video_embedding_options";
  static constexpr std::string_view WAIT = "wait_for_done_params";
};

// Lets one hyperparameter map serve a batch that mixes videos with other content: the /embed and
// /embed-v2 routes skip these keys instead of sending them as request fields.
bool is_video_param(std::string_view key) {
  return key == VideoParams::CREATE || key == VideoParams::RETRIEVE || key == VideoParams::OPTIONS ||
         key == VideoParams::WAIT;
}

// Compared for exact equality in the constructor, so a longer name that merely starts with this
// text does not switch mixed input on.
constexpr std::string_view kMixModalityModel = "marengo3.0";
// Seconds between two status polls when wait_for_done_params gives no sleep_interval.
constexpr double kDefaultSleepInterval = 5.0;

std::shared_ptr<BaseEMInvoker> build(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), "TwelveLabsEMInvoker()");
  TwelveLabsEMInvoker::Options o;
  o.model_name = in.required_text("model_name");
  o.api_key = in.optional_text("api_key");
  o.model_kwargs = in.optional_map("model_kwargs");
  o.base = read_em_base_options(in);
  // Has to follow the last read, because names that no read has taken are refused here as unknown.
  in.finish();
  return TwelveLabsEMInvoker::create(std::move(o));
}

// Used where a caller's hyperparameter would collide with a value the code sets itself. The call
// argument is only text for the message, such as embed.create.
[[noreturn]] void throw_given_twice(std::string_view call, std::string_view key) {
  throw qorv_core::TypeError(
      fmt::format("{}() got multiple values for keyword argument {}", call, qorv_core::pyrepr::quote(key)));
}

// A hyperparameter group (absent: empty); a group that is not a map is refused.
json::object group(const JsonObject& hyperparameters, std::string_view key) {
  const json::value* value = hyperparameters.if_contains(key);
  // An explicit null counts as absent, so the caller gets the defaults and no error.
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_object())
    throw exceptions::ZavodizodValueError(fmt::format("{} must be a map. Pass a map and retry.", key));
  return value->get_object();
}

// A form field's text: texts as they are, other values as JSON.
std::string field_text(const json::value& value) {
  // Serializing a string would add quotes: the text clip would be sent with quotation marks around
  // it. Other values have a plain JSON form, so true is sent as true and a list of 1 and 2 as
  // [1,2].
  if (value.is_string()) return std::string(value.get_string());
  return json::serialize(value);
}

// Works byte by byte and keeps only letters, digits and four marks. A space becomes %20, a slash
// %2F, and a character of two UTF-8 bytes becomes two escapes.
std::string percent_encode(std::string_view text) {
  std::string out;
  // The loop variable must be unsigned: a byte above 127 held in a signed char would be negative,
  // which std::isalnum does not accept and which would print as a negative hex number.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// For image/png this gives image. Without a slash, find returns npos and the whole text comes
// back. The result points into the argument, so callers copy it or compare it at once.
std::string_view top_type(std::string_view mime_type) { return mime_type.substr(0, mime_type.find('/')); }

// The key of one video for the tasks remembered across attempts.
std::string video_key(const std::string& model, const json::object& metadata, const EMContentPart& video,
                      const json::object& create_params) {
  // A URL attachment has its address under VALUE and is identified by it, while an uploaded file
  // has null there and is identified by the hash and length of its bytes. The filename plays no
  // part. std::hash need only be stable within one run, as the keys live in memory.
  std::string source;
  const auto& attachment = std::get<schema::AttachmentPtr>(video);
  if (metadata.at(Key::VALUE).is_string())
    source = std::string(metadata.at(Key::VALUE).get_string());
  else
    source = std::to_string(std::hash<std::string>{}(attachment->data)) + ":" + std::to_string(attachment->data.size());
  // The create parameters belong to the key because they shape the task: the same video asked for
  // with other parameters must not be given the earlier task's result.
  return model + "\n" + std::string(metadata.at(Key::INPUT_KEY).get_string()) + "\n" + source + "\n" +
         json::serialize(create_params);
}

}  // namespace twelvelabs_em_invoker

std::vector<EMProviderDescriptor> twelvelabs_em_provider_rows() {
  return {{schema::ModelProvider::TWELVELABS, "TwelveLabsEMInvoker", &twelvelabs_em_invoker::build,
           TWELVELABS_API_KEY_ENV, provider_clients::KeyReader::invoker, TWELVELABS_DEFAULT_URL}};
}

const EMClassInfo& TwelveLabsEMInvoker::static_class_info() {
  // Built once on first use and then shared. The constructor hands it to the base class before the
  // object is complete, which is why it comes from a static function.
  static const EMClassInfo info{.class_name = "TwelveLabsEMInvoker",
                                .supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::IMAGE,
                                                          schema::AttachmentType::VIDEO}};
  return info;
}

TwelveLabsEMInvoker::TwelveLabsEMInvoker(Options options)
    : TwelveLabsEMInvoker(provider_clients::require_api_key(
                              options.api_key, {.name = TWELVELABS_API_KEY_ENV, .home_url = TWELVELABS_DEFAULT_URL},
                              provider_clients::base_url_setting(options.model_kwargs, TWELVELABS_DEFAULT_URL)),
                          std::move(options)) {}

TwelveLabsEMInvoker::TwelveLabsEMInvoker(std::string api_key, Options options)
    : BaseEMInvoker(static_class_info(), schema::ModelId{schema::ModelProvider::TWELVELABS, options.model_name, std::nullopt},
                    std::move(options.base)) {
  // Only options.base has been moved from by now, so model_name and model_kwargs can still be
  // read. Mixed input depends on the model, hence it is set per object and not in the shared class
  // info.
  _mix_modalities = options.model_name == twelvelabs_em_invoker::kMixModalityModel;
  std::string base_url(TWELVELABS_DEFAULT_URL);
  if (options.model_kwargs) {
    // Checked ahead of the reader so that the caller is told the key was given twice, not that the
    // name is unknown.
    if (options.model_kwargs->find("api_key") != nullptr) twelvelabs_em_invoker::throw_given_twice("TwelveLabs", "api_key");
    utils::SettingsReader in(*options.model_kwargs, "TwelveLabsEMInvoker() model_kwargs");
    // A base_url in model_kwargs replaces the default address; otherwise the default stays.
    if (auto url = in.optional_text("base_url")) base_url = std::move(*url);
    // Taking the value and dropping it keeps finish() from refusing the name.
    in.take("timeout");  // replaced by the retry configuration's timeout
    in.finish();
  }
  provider_clients::ErrorPolicy errors;
  errors.prefix = "twelvelabs.";
  errors.validation_kind = "APIError";
  client_ = embedding_http::make_client(std::move(base_url), retry_config().timeout,
                                        provider_clients::AuthPolicy::key_header("x-api-key", std::move(api_key)),
                                        std::move(errors), "TwelveLabs");
}

std::shared_ptr<TwelveLabsEMInvoker> TwelveLabsEMInvoker::create(Options options) {
  return std::make_shared<TwelveLabsEMInvoker>(std::move(options));
}

// Counts tasks that were created but not yet seen to end. The number is a snapshot and may change
// as soon as the lock is released.
std::size_t TwelveLabsEMInvoker::pending_video_tasks() const {
  std::lock_guard lock(tasks_mutex_);
  return pending_tasks_.size();
}

json::value TwelveLabsEMInvoker::_parse_text(const std::string& content) const {
  using twelvelabs_em_invoker::Key;
  // INPUT_KEY doubles as the form field that carries the content, and OUTPUT_KEY is the reply
  // member where _invoke_single_content looks for the vector.
  return json::object{{Key::INPUT_KEY, "text"}, {Key::VALUE, content}, {Key::OUTPUT_KEY, "text_embedding"}};
}

json::value TwelveLabsEMInvoker::_parse_attachment(const schema::Attachment& content) const {
  using twelvelabs_em_invoker::Key;
  // A type of audio/mpeg gives audio_file as input key and audio_embedding as output key. The null
  // VALUE also tells video_key to hash the bytes.
  const std::string type(twelvelabs_em_invoker::top_type(content.mime_type));
  // The bytes are read from the attachment itself when the request is built.
  return json::object{{Key::INPUT_KEY, type + "_file"}, {Key::VALUE, nullptr}, {Key::OUTPUT_KEY, type + "_embedding"}};
}

json::value TwelveLabsEMInvoker::_parse_url_attachment(const schema::attachment::URLAttachment& content) const {
  using twelvelabs_em_invoker::Key;
  // A type of video/mp4 gives video_url, one of the two input keys that lead to _embed_video. An
  // attachment without an address yields an empty text here, not an error.
  const std::string type(twelvelabs_em_invoker::top_type(content.mime_type));
  return json::object{{Key::INPUT_KEY, type + "_url"},
                      {Key::VALUE, content.url.value_or(std::string())},
                      {Key::OUTPUT_KEY, type + "_embedding"}};
}

Task<std::vector<Vector>> TwelveLabsEMInvoker::_invoke(const std::vector<FormattedContent>& content,
                                                       const JsonObject& hyperparameters) {
  // Capturing by reference works because this coroutine stays suspended until gather_bounded has
  // finished. Each element must still hold the raw EMContent, since std::get throws for the other
  // alternative.
  co_return co_await embedding_http::gather_bounded(content.size(), [&](std::size_t i) {
    return _invoke_single_content(std::get<EMContent>(content[i]), hyperparameters);
  });
}

// Reduces the content to a single part and embeds it, or hands over to _embed_mix_modality or
// _embed_video. The part is kept beside its metadata because file bytes are read from the
// attachment, not from VALUE.
Task<Vector> TwelveLabsEMInvoker::_invoke_single_content(const EMContent& content, const JsonObject& hyperparameters) {
  using twelvelabs_em_invoker::Key;
  EMContentPart part;
  if (const auto* tuple = std::get_if<std::vector<EMContentPart>>(&content)) {
    // Starts as true, so a tuple without elements counts as text and is embedded as an empty
    // string.
    bool all_text = true;
    for (const auto& element : *tuple) all_text = all_text && std::holds_alternative<std::string>(element);
    if (!all_text) co_return co_await _embed_mix_modality(*tuple, hyperparameters);
    _logger().warning("Tuple of text content provided, embedding as single modality.");
    std::string joined;
    // Parts "a" and "b" become one text of two lines, with no line break before the first or after
    // the last.
    for (std::size_t i = 0; i < tuple->size(); ++i) joined += (i ? "\n" : "") + std::get<std::string>((*tuple)[i]);
    part = std::move(joined);
  } else if (const auto* text = std::get_if<std::string>(&content)) {
    part = *text;
  } else {
    part = std::get<schema::AttachmentPtr>(content);
  }
  const json::object metadata = _parse_content(part).as_object();
  const std::string input_key(metadata.at(Key::INPUT_KEY).as_string());
  const std::string output_key(metadata.at(Key::OUTPUT_KEY).as_string());
  // Both forms of video leave here, because their embedding comes from a task that has to be
  // awaited and not from the direct reply of /embed.
  if (input_key == "video_file" || input_key == "video_url") co_return co_await _embed_video(part, metadata, hyperparameters);

  qorv_core::net::MultipartForm form;
  form.add_field(std::string(Key::MODEL_NAME), model_name());
  // A URL attachment is an AttachmentPtr too, so the pointer alone does not decide. The _file
  // suffix marks content whose bytes are uploaded; text and addresses go as an ordinary field
  // taken from VALUE.
  if (const auto* attachment = std::get_if<schema::AttachmentPtr>(&part); attachment && input_key.ends_with("_file"))
    form.add_file(input_key, (*attachment)->filename, (*attachment)->mime_type, (*attachment)->data);
  else
    form.add_field(input_key, std::string(metadata.at(Key::VALUE).as_string()));
  for (const auto& entry : hyperparameters) {
    if (twelvelabs_em_invoker::is_video_param(entry.key())) continue;
    // The form already holds these two fields, and adding them again would send each twice. The
    // second name varies with the content: text is refused for a text part, image_url for an image
    // given by address.
    if (entry.key() == Key::MODEL_NAME || entry.key() == input_key)
      twelvelabs_em_invoker::throw_given_twice("embed.create", entry.key());
    form.add_field(std::string(entry.key()), twelvelabs_em_invoker::field_text(entry.value()));
  }
  const json::value reply = co_await client_->post_multipart("/embed", form);
  // Each lookup yields null when the one before it failed or has the wrong type, so a reply of
  // unexpected shape ends at the throw below and never in a bad access.
  const json::object* object = reply.if_object();
  const json::value* result = object ? object->if_contains(output_key) : nullptr;
  const json::object* result_object = result ? result->if_object() : nullptr;
  const json::value* segments = result_object ? result_object->if_contains(Key::SEGMENTS) : nullptr;
  const json::array* list = segments ? segments->if_array() : nullptr;
  if (list != nullptr && !list->empty()) {
    // Only the first segment is used. For a text, the vector is the float list in the first entry
    // of segments inside text_embedding.
    const json::object* first = list->front().if_object();
    const json::value* values = first ? first->if_contains("float") : nullptr;
    if (auto vector = values ? embedding_http::number_array(*values) : std::nullopt) co_return std::move(*vector);
  }
  // The provider's wording for every modality.
  throw exceptions::ZavodizodRuntimeError("The video embedding request failed. Check the video input and retry.");
}

// Sends one request for the whole tuple and returns one vector for it. Texts are merged and images
// listed separately, so the order between a text and an image is lost: "a", an image, "b" gives a
// two-line text and one media source.
Task<Vector> TwelveLabsEMInvoker::_embed_mix_modality(const std::vector<EMContentPart>& content,
                                                      const JsonObject& hyperparameters) {
  // Stays unset when the tuple holds no text, and then input_text is left out of the request
  // instead of being sent empty.
  std::optional<std::string> text;
  json::array media;
  for (const auto& element : content) {
    if (const auto* t = std::get_if<std::string>(&element)) {
      text = text ? *text + "\n" + *t : *t;
      continue;
    }
    const auto& attachment = std::get<schema::AttachmentPtr>(element);
    // Audio and video are refused here, before anything is sent, even though the class supports
    // both as single content.
    if (twelvelabs_em_invoker::top_type(attachment->mime_type) != "image")
      throw exceptions::ZavodizodValueError("Unsupported attachment type in mix modality input: " +
                                            attachment->mime_type +
                                            ". Only text and image are supported. Pass text or image content and retry.");
    // An address is passed on for the provider to load, while other attachments travel inside the
    // body as base64.
    if (dynamic_cast<const schema::attachment::URLAttachment*>(attachment.get()) != nullptr)
      media.push_back(json::object{{"media_type", "image"}, {"url", attachment->url.value_or(std::string())}});
    else
      media.push_back(json::object{{"media_type", "image"}, {"base64_string", attachment->to_base64()}});
  }
  json::object multi_input;
  if (text) multi_input["input_text"] = *text;
  multi_input["media_sources"] = std::move(media);
  // The provider names the model "model_name" on the wire.
  JsonObject body{{"input_type", "multi_input"}, {"model_name", model_name()}, {"multi_input", std::move(multi_input)}};
  for (const auto& entry : hyperparameters) {
    if (twelvelabs_em_invoker::is_video_param(entry.key())) continue;
    // Only input_type, model_name and multi_input can trigger this, because the keys copied from
    // hyperparameters are already unique among themselves.
    if (body.contains(entry.key())) twelvelabs_em_invoker::throw_given_twice("embed.v_2.create", entry.key());
    body[entry.key()] = entry.value();
  }
  const json::value reply = co_await client_->post_json("/embed-v2", {}, &body);
  // The same chain of null checks as for /embed, here leading to the embedding of the first entry
  // in data.
  const json::object* object = reply.if_object();
  const json::value* data = object ? object->if_contains("data") : nullptr;
  const json::array* list = data ? data->if_array() : nullptr;
  const json::object* first = list && !list->empty() ? list->front().if_object() : nullptr;
  const json::value* embedding = first ? first->if_contains("embedding") : nullptr;
  auto vector = embedding ? embedding_http::number_array(*embedding) : std::nullopt;
  if (!vector)
    throw exceptions::ZavodizodRuntimeError("The embedding request failed. Check the input and retry.");
  co_return std::move(*vector);
}

// Checks the fuser and all parameter groups first, so that a bad setting fails before a video is
// uploaded or a task created. Then it finds or creates the task, polls it, and fuses the segments
// that cover the whole video.
Task<Vector> TwelveLabsEMInvoker::_embed_video(const EMContentPart& video, const json::object& metadata,
                                               const JsonObject& hyperparameters) {
  namespace tl = twelvelabs_em_invoker;
  // Required even if the video later yields a single segment, since the number of segments is not
  // known before the task has run.
  if (!vector_fuser())
    throw exceptions::ZavodizodValueError(
        "Vector fuser is required to process video embedding. Provide a vector fuser and retry.");
  const json::object create_params = tl::group(hyperparameters, tl::VideoParams::CREATE);
  const json::object wait_params = tl::group(hyperparameters, tl::VideoParams::WAIT);
  const json::object retrieve_params = tl::group(hyperparameters, tl::VideoParams::RETRIEVE);
  const std::string input_key(metadata.at(tl::Key::INPUT_KEY).as_string());
  // These fields are set below. The scope in particular must stay under this method's control,
  // because the result is built only from segments whose scope is video.
  for (const auto& entry : create_params)
    if (entry.key() == tl::Key::MODEL_NAME || entry.key() == input_key || entry.key() == "video_embedding_scope")
      tl::throw_given_twice("embed.tasks.create", entry.key());
  double interval = tl::kDefaultSleepInterval;
  for (const auto& entry : wait_params) {
    if (entry.key() == "task_id" || entry.key() == "callback") tl::throw_given_twice("embed.tasks.wait_for_done", entry.key());
    // One condition covers an unknown name, a value that is not a number, and a number of zero or
    // less; zero would poll without any pause. A value of 2.5 is accepted.
    if (entry.key() != "sleep_interval" || !entry.value().is_number() || entry.value().to_number<double>() <= 0)
      throw exceptions::ZavodizodValueError(fmt::format(
          "wait_for_done_params takes only a positive 'sleep_interval', not {}. Fix the parameters and retry.",
          qorv_core::pyrepr::quote(entry.key())));
    interval = entry.value().to_number<double>();
  }
  // The task id is already part of the request path.
  if (retrieve_params.contains("task_id")) tl::throw_given_twice("embed.tasks.retrieve", "task_id");

  // A task left running by an earlier attempt for this video is awaited instead of a new one.
  const std::string key = tl::video_key(model_name(), metadata, video, create_params);
  std::optional<std::string> task_id;
  {
    // The lock covers just the lookup and is released before the next co_await. A standard mutex
    // must be unlocked by the thread that locked it, and a coroutine may resume on another one.
    std::lock_guard lock(tasks_mutex_);
    if (auto it = pending_tasks_.find(key); it != pending_tasks_.end()) task_id = it->second;
  }
  if (!task_id) {
    qorv_core::net::MultipartForm form;
    form.add_field(std::string(tl::Key::MODEL_NAME), model_name());
    const auto& attachment = std::get<schema::AttachmentPtr>(video);
    if (input_key == "video_file")
      form.add_file(input_key, attachment->filename, attachment->mime_type, attachment->data);
    else
      form.add_field(input_key, std::string(metadata.at(tl::Key::VALUE).as_string()));
    // The repeated field name asks for both scopes. The clip segments are passed over when the
    // reply is read.
    form.add_field("video_embedding_scope", "video");
    form.add_field("video_embedding_scope", "clip");
    for (const auto& entry : create_params) form.add_field(std::string(entry.key()), tl::field_text(entry.value()));
    const json::value created = co_await client_->post_multipart("/embed/tasks", form);
    const json::value* id = created.is_object() ? created.get_object().if_contains("_id") : nullptr;
    // Without a text id there is nothing to poll, so nothing is remembered and the attempt fails
    // here.
    if (id == nullptr || !id->is_string())
      throw exceptions::ZavodizodRuntimeError("The video embedding task was not created. Check the video input and retry.");
    task_id = std::string(id->get_string());
    {
      std::lock_guard lock(tasks_mutex_);
      // Stored before the first poll, so that an error or cancellation while waiting leaves the id
      // where the next attempt finds it.
      pending_tasks_[key] = *task_id;
    }
    _logger().info("Video embedding task created with ID: " + *task_id);
  }
  // Called only once the task has reached a final status. After a failure the entry must go, or
  // every later attempt would find the same failed task.
  const auto forget = [&] {
    std::lock_guard lock(tasks_mutex_);
    pending_tasks_.erase(key);
  };

  // Poll until the task ends; a cancelled or timed-out attempt leaves the task remembered.
  const std::string task_path = "/embed/tasks/" + tl::percent_encode(*task_id);
  // Bound to the coroutine's own executor, so waiting suspends this coroutine and leaves the
  // thread free for other work.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::string status;
  for (;;) {
    const json::value reply = co_await client_->get_json(task_path + "/status");
    const json::value* s = reply.is_object() ? reply.get_object().if_contains("status") : nullptr;
    // A reply without a text status gives an empty string, which counts as still running like
    // every status other than ready and failed.
    status = s && s->is_string() ? std::string(s->get_string()) : std::string();
    _logger().info("Video embedding task status: " + status + " for task: " + *task_id);
    if (status == "ready" || status == "failed") break;
    // The interval is a floating-point number of seconds and the clock counts whole ticks, so the
    // conversion must be explicit. The first poll comes before any wait.
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval)));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  forget();
  if (status != "ready")
    throw exceptions::ZavodizodRuntimeError("Video embedding task failed with ID: " + *task_id +
                                            ". Submit the video embedding again and retry.");
  _logger().info("Video embedding task completed with ID: " + *task_id);

  std::string query;
  for (const auto& entry : retrieve_params) {
    const auto add = [&](const json::value& v) {
      // A list repeats its key: a with 1 and 2, then b with true, gives ?a=1&a=2&b=true. An empty
      // list adds nothing.
      query += (query.empty() ? "?" : "&") + tl::percent_encode(entry.key()) + "=" + tl::percent_encode(tl::field_text(v));
    };
    if (entry.value().is_array())
      for (const auto& v : entry.value().get_array()) add(v);
    else
      add(entry.value());
  }
  const json::value retrieved = co_await client_->get_json(task_path + query);
  std::vector<Vector> segments;
  const json::object* object = retrieved.if_object();
  const json::value* embedding = object ? object->if_contains("video_embedding") : nullptr;
  const json::value* list = embedding && embedding->is_object() ? embedding->get_object().if_contains("segments") : nullptr;
  if (list != nullptr && list->is_array())
    for (const auto& segment : list->get_array()) {
      const json::object* s = segment.if_object();
      if (s == nullptr) continue;
      const json::value* scope = s->if_contains("embedding_scope");
      const json::value* values = s->if_contains("float");
      // Clip segments and entries without values are skipped, not treated as errors. The call
      // fails only if no usable segment is left.
      if (scope == nullptr || *scope != "video" || values == nullptr) continue;
      if (auto vector = embedding_http::number_array(*values)) segments.push_back(std::move(*vector));
    }
  if (segments.empty())
    throw exceptions::ZavodizodValueError(
        "No video segments found in video embedding response. Check that the video is valid, then retry.");
  // A single segment is returned unchanged without calling the fuser, so fuser settings such as
  // weights have no effect on it.
  if (segments.size() == 1) co_return std::move(segments.front());
  co_return co_await vector_fuser()->fuse(std::move(segments));
}

}  // namespace qorv_zavodizod::em_invoker
