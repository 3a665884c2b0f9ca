// OpenAIDMInvoker: construction, the client, the decisions request, its formatting and the
// reading of its answers and usage.
#include "qorv_zavodizod/dm_invoker/openai_dm_invoker.hpp"

#include <cstdint>
#include <utility>

#include "dm_invoker/ordered_entries.hpp"
#include "provider_clients/api_key.hpp"
#include "provider_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_dumps.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/dm_invoker/schema/openai.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"

namespace qorv_zavodizod::dm_invoker {

namespace json = boost::json;
namespace oa = provider_clients::openai;
using exceptions::ZavodizodValueError;
using OAInputType = schema::openai::InputType;
using OAKey = schema::openai::Key;
using OAOutputType = schema::openai::OutputType;
using utils::AnyMap;
using utils::Value;
using utils::ValueList;

namespace openai_dm_invoker {

// The three request fields that hyperparameters may not name.
constexpr std::string_view kRequestFields[] = {"model", "input", "questions"};

// The result refers into the object, so it is valid for as long as that object lives and is not
// changed. A member present as null passes, since only absence throws here; checking the type is
// left to the caller.
const json::value& required(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr) throw qorv_core::ValueError("missing field " + qorv_core::pyrepr::quote(key));
  return *value;
}

// Integers are accepted along with doubles, so 1 reads as 1.0, while text such as "0.5" is refused
// and not parsed. The key is used just for the message.
double number(const json::value& value, std::string_view key) {
  if (!value.is_number()) throw qorv_core::TypeError(std::string(key) + " must be a number");
  return value.to_number<double>();
}

// Absent and null both give nullopt, but a member of the wrong type still throws, through number.
std::optional<double> optional_number(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return number(*value, key);
}

// An absent member reads as an empty list; any other non-list value fails.
const json::array& list_or_empty(const json::object& object, std::string_view key) {
  // Static, because the function returns a reference and a local array would be gone by the time
  // the caller reads it.
  static const json::array empty;
  const json::value* value = object.if_contains(key);
  if (value == nullptr) return empty;
  // Null counts as a non-list here, unlike in details, where null reads as empty.
  if (!value->is_array()) throw qorv_core::TypeError(std::string(key) + " must be a list");
  return value->get_array();
}

// The name passed in what appears in the error text, so a failure tells which part of the response
// had the wrong shape.
const json::object& as_object(const json::value& value, std::string_view what) {
  if (!value.is_object()) throw qorv_core::TypeError(std::string(what) + " must be an object");
  return value.get_object();
}

using ordered_entries::put;

// A count present as null is handed on as absent, which the usage factory counts as 0.
std::optional<std::int64_t> count(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr) return 0;
  if (value->is_null()) return std::nullopt;
  // A count written as 5.0 is parsed as a double and refused, even though its value is whole.
  if (!value->is_int64() && !value->is_uint64()) throw qorv_core::TypeError(std::string(key) + " must be an integer");
  // An unsigned value above the int64 maximum makes to_number throw instead of wrapping to a
  // negative count.
  return value->to_number<std::int64_t>();
}

// An absent or null details object becomes a shared empty one, so each count looked up in it gives
// 0 and _process_usage needs no branches of its own.
const json::object& details(const json::object& usage, std::string_view key) {
  static const json::object empty;
  const json::value* value = usage.if_contains(key);
  if (value == nullptr || value->is_null()) return empty;
  return as_object(*value, key);
}

}  // namespace openai_dm_invoker

// Static because the constructor passes the result to the base class before the invoker itself
// exists. The lambda runs once, on the first call, and later calls return the same object.
const DMInvokerClassInfo& OpenAIDMInvoker::static_class_info() {
  static const DMInvokerClassInfo info = [] {
    DMInvokerClassInfo i;
    i.class_name = "OpenAIDMInvoker";
    i.supported_state_attachments = {zs::AttachmentType::IMAGE};
    i.persistent_client = true;
    return i;
  }();
  return info;
}

// _invoke calls shared_from_this, so an invoker has to be owned by a shared_ptr; this factory
// hands one out.
std::shared_ptr<OpenAIDMInvoker> OpenAIDMInvoker::create(Options options) {
  return make_dm_invoker<OpenAIDMInvoker>(std::move(options));
}

// Only options.base is moved from, so the other options can still be read in the body. The lambda
// given to client_ captures this and leads to make_client, which works through client_ itself, so
// it must not run until the body has filled in the kwargs and the config.
OpenAIDMInvoker::OpenAIDMInvoker(DMConstructKey key, Options options)
    : BaseDMInvoker(key, static_class_info(), zs::ModelId{zs::ModelProvider::OPENAI, options.model_name, std::nullopt},
                    std::move(options.base)),
      client_([this] { return make_client(); }) {
  // The OpenAI client layer is compiled into this library, so its package is always present.
  AnyMap kwargs;
  // Without a key the entry is still set, with a null value, and check_client_key below judges the
  // outcome.
  kwargs.set(std::string(OAKey::API_KEY), options.api_key ? Value(*options.api_key) : Value());
  kwargs.set(std::string(OAKey::TIMEOUT), Value(retry_config().timeout.value_or(constants::INVOKER_DEFAULT_TIMEOUT)));
  kwargs.set(std::string(OAKey::MAX_RETRIES), Value(constants::INVOKER_PROPAGATED_MAX_RETRIES));
  // Applied after the three defaults above, so a caller's entry of the same name takes precedence,
  // for example a timeout given here over the one from the retry config.
  if (options.model_kwargs)
    for (const auto& [name, value] : *options.model_kwargs) kwargs.set(name, value);
  client_.client_kwargs = std::move(kwargs);
  // Checked after the merge, so that a key supplied through model_kwargs is taken into account as
  // well.
  provider_clients::check_client_key(client_.client_kwargs, oa::API_KEY_VARIABLE, constants::OPENAI_DEFAULT_URL);
  client_.client_config = client_config();
  client_._model_id = _model_id;
  // Registration comes last, once the kwargs, the config and the model id are all in place.
  client_._register_client();
}

// Supplies client_ with two things: from_kwargs as the way to build the client, and a hook that
// closes it.
std::shared_ptr<client_management::ManagedClient> OpenAIDMInvoker::make_client() const {
  // Closing only drops connections (an injected transport stays open), so it runs inline.
  return client_.make_hooked_client<oa::OpenAIClient>(
      &oa::OpenAIClient::from_kwargs, [](std::shared_ptr<oa::OpenAIClient> c) -> std::optional<qorv_core::Task<void>> {
        c->close();
        // The empty optional tells the caller that there is no task to await, as close has already
        // run.
        return std::nullopt;
      });
}

// The base class releases its resources first and the managed client follows, each step awaited
// before the next.
qorv_core::Task<void> OpenAIDMInvoker::_release_resources() {
  co_await BaseDMInvoker::_release_resources();
  co_await client_.release_resources();
}

// Builds the request inside the callback, where the client is at hand, and passes the parsed
// response to _process_output. dm_input is held by reference across the suspension, so it must
// stay alive until the task has finished.
qorv_core::Task<zs::DMOutput> OpenAIDMInvoker::_invoke(const zs::DMInput& dm_input) {
  // The callback holds this pointer, which keeps the invoker alive while the request is pending.
  // It throws if no shared_ptr owns the object.
  auto self = std::static_pointer_cast<OpenAIDMInvoker>(shared_from_this());
  const json::value response = co_await client_._get_client(
      [self, &dm_input](std::shared_ptr<client_management::ManagedClient> managed) -> qorv_core::Task<json::value> {
        oa::OpenAIClient& client = *client_management::PersistentClientMixin::raw_client_as<oa::OpenAIClient>(managed);
        // Created anew in each run of the callback, which is why it can be moved into post_json
        // below.
        json::object params;
        params["model"] = self->model_name();
        // Formatting can throw on an unusable state or question, and it does so before anything is
        // posted.
        params["input"] = self->_format_state(dm_input.state).to_json();
        params["questions"] = self->_format_questions(dm_input.questions).to_json();
        if (dm_input.hyperparameters)
          for (const auto& [name, value] : *dm_input.hyperparameters) {
            // A name that matches one of the three fields stops the request, so hyperparameters
            // cannot replace the model, the input or the questions. Other names become top-level
            // members next to them.
            for (std::string_view field : openai_dm_invoker::kRequestFields)
              if (name == field)
                throw qorv_core::TypeError("create() got multiple values for keyword argument " +
                                           qorv_core::pyrepr::quote(name));
            params[name] = value.to_json();
          }
        co_return co_await client.post_json("/decisions", std::move(params));
      });
  co_return _process_output(response);
}

// ---------------------------------------------------------------------------------------------
// Request format

Value OpenAIDMInvoker::_format_state(const zs::DMContent& state) const {
  // Collects the image parts of the whole state in the order they are met. The helpers share this
  // list because its size gives the number used in the placeholders.
  ValueList images;
  ValueList parts = _format_state_parts(state, images);
  // Reached for an empty list, or for lists holding nothing but empty lists. An empty string still
  // yields a text part and an empty map still yields its JSON text, so both pass.
  if (parts.empty())
    throw ZavodizodValueError("State must contain at least one input part. Provide at least one input part and retry.");
  AnyMap message;
  message.set(std::string(OAKey::ROLE), Value(OAInputType::USER));
  message.set(std::string(OAKey::CONTENT), Value(std::move(parts)));
  return Value(ValueList{Value(std::move(message))});
}

// Flattens the state recursively into one list of parts: ["a", [img, "b"]] becomes text a, the
// image, text b. Attachments are tested before maps and lists, so that neither of those branches
// can take one apart.
ValueList OpenAIDMInvoker::_format_state_parts(const Value& value, ValueList& images) const {
  if (value.is_string()) return {_format_text(value.as_string())};
  if (auto attachment = zs::attachment_from_value(value)) {
    // Recorded even though the part is returned directly, so that placeholders in a later mapping
    // continue the count.
    images.push_back(_format_attachment(*attachment));
    return {images.back()};
  }
  if (value.is_map()) return _format_mapping(value.as_map(), images);
  if (value.is_list()) {
    ValueList parts;
    for (const auto& item : value.as_list())
      for (auto& part : _format_state_parts(item, images)) parts.push_back(std::move(part));
    return parts;
  }
  // What is left, such as numbers, booleans and null, is sent as its JSON text: true becomes the
  // text part "true".
  return {_format_text(qorv_core::json_dumps(value.to_json()))};
}

// Turns a mapping into one JSON text part followed by its images, in the order of their
// placeholders. For [img1, {"x": img2}] the mapping starts with one image recorded, names its own
// as #2 in the text, and then appends just that second image.
ValueList OpenAIDMInvoker::_format_mapping(const AnyMap& mapping, ValueList& images) const {
  // Taken before serializing, because images may already hold entries from earlier parts; starting
  // the loop below at 0 would send those again.
  const std::size_t start = images.size();
  const Value serialized = _serialize_mapping_value(Value(mapping), images);
  // Non-ASCII characters are written as they are, not as escape sequences.
  ValueList parts{_format_text(qorv_core::json_dumps(serialized.to_json(), {.indent = 2, .ensure_ascii = false}))};
  for (std::size_t i = start; i < images.size(); ++i) parts.push_back(images[i]);
  return parts;
}

// Copies the value with its shape kept, putting a placeholder where each attachment stood and
// adding the formatted image to images. Strings inside stay plain strings here and do not become
// parts.
Value OpenAIDMInvoker::_serialize_mapping_value(const Value& value, ValueList& images) const {
  if (auto attachment = zs::attachment_from_value(value)) {
    images.push_back(_format_attachment(*attachment));
    // The size is read after the push, so numbering starts at 1 and image n sits at index n - 1.
    return Value(_image_placeholder(images.size(), *attachment));
  }
  if (value.is_map()) {
    AnyMap out;
    for (const auto& [key, item] : value.as_map()) out.set(key, _serialize_mapping_value(item, images));
    return Value(std::move(out));
  }
  if (value.is_list()) {
    ValueList out;
    for (const auto& item : value.as_list()) out.push_back(_serialize_mapping_value(item, images));
    return Value(std::move(out));
  }
  return value;
}

// With index 1 and the file name cat.png the result is "<image #1: cat.png>".
std::string OpenAIDMInvoker::_image_placeholder(std::size_t index, const zs::attachment::Attachment& attachment) {
  return "<image #" + std::to_string(index) + ": " + attachment.filename + ">";
}

// Emits a list in the order of the questions. Each entry carries its question's name, and
// _process_answers relies on a name in each answer to key the results.
Value OpenAIDMInvoker::_format_questions(const zs::DMQuestions& questions) const {
  ValueList out;
  for (const auto& [name, question] : questions) out.push_back(_format_question(name, question));
  return Value(std::move(out));
}

Value OpenAIDMInvoker::_format_question(const std::string& name, const zs::DMQuestion& question) const {
  // Has to come before the as_string call, and it applies to all three question types.
  if (!question.instructions.is_string())
    throw ZavodizodValueError("Question instructions must be a string. Provide the instructions as a string and retry.");
  const std::string& instructions = question.instructions.as_string();
  if (question.type == zs::DMQuestionType::NOUL) return _format_noul_question(name, instructions, question);
  if (question.type == zs::DMQuestionType::CHOICE) return _format_choice_question(name, instructions, question);
  if (question.type == zs::DMQuestionType::SCORE) return _format_score_question(name, instructions, question);
  throw ZavodizodValueError("Unsupported question type: " + std::string(question.type.str()) +
                            ". Use a supported question type and retry.");
}

// The entry sent has no field for criteria, so they are folded into the instructions. With "Is it
// red?" and the description "the hue is red" for one outcome, the text is the question, a blank
// line, then "Answer", that outcome's key and "if: the hue is red". Criteria that are absent or
// not a map leave the instructions unchanged.
Value OpenAIDMInvoker::_format_noul_question(const std::string& name, const std::string& instructions,
                                             const zs::DMQuestion& question) {
  std::vector<std::string> lines;
  if (question.criteria && question.criteria->is_map()) {
    const AnyMap& criteria = question.criteria->as_map();
    // The order is fixed, true before false, whatever the order of the map; other keys in it are
    // not read.
    for (std::string_view outcome : {OAKey::TRUE, OAKey::FALSE}) {
      const Value* description = criteria.find(outcome);
      if (description == nullptr || description->is_null()) continue;
      if (!description->is_string())
        throw ZavodizodValueError("Noul criteria must be strings. Provide the criteria as strings and retry.");
      // An empty description is skipped like a missing one, which avoids a line that ends after
      // "if: ".
      if (description->as_string().empty()) continue;
      lines.push_back("Answer " + std::string(outcome) + " if: " + description->as_string());
    }
  }
  std::string folded = instructions;
  if (!lines.empty()) {
    std::string block;
    for (const auto& line : lines) block += (block.empty() ? "" : "\n") + line;
    // With empty instructions the block stands alone, without a leading blank line.
    folded = instructions.empty() ? block : instructions + "\n\n" + block;
  }
  AnyMap out;
  out.set(std::string(OAKey::NAME), Value(name));
  out.set(std::string(OAKey::TYPE), Value(OAOutputType::PREDICATE));
  out.set(std::string(OAKey::INSTRUCTIONS), Value(std::move(folded)));
  return Value(std::move(out));
}

// Each criteria entry becomes one choice, with the label as its value. Without a criteria map the
// list of choices is sent empty.
Value OpenAIDMInvoker::_format_choice_question(const std::string& name, const std::string& instructions,
                                               const zs::DMQuestion& question) {
  ValueList choices;
  if (question.criteria && question.criteria->is_map())
    for (const auto& [label, description] : question.criteria->as_map()) {
      AnyMap choice;
      choice.set(std::string(OAKey::VALUE), Value(label));
      // A null description is left out, so the choice carries its value alone. An empty string is
      // still sent, unlike in _format_noul_question.
      if (!description.is_null()) {
        if (!description.is_string())
          throw ZavodizodValueError("Choice descriptions must be strings. Provide the descriptions as strings and retry.");
        choice.set(std::string(OAKey::DESCRIPTION), description);
      }
      choices.emplace_back(std::move(choice));
    }
  AnyMap out;
  out.set(std::string(OAKey::NAME), Value(name));
  out.set(std::string(OAKey::TYPE), Value(OAOutputType::CHOICE));
  out.set(std::string(OAKey::INSTRUCTIONS), Value(instructions));
  out.set(std::string(OAKey::CHOICES), Value(std::move(choices)));
  return Value(std::move(out));
}

// Levels carry labels and no numbers, so their position in the list is the sole sign of rank:
// ["bad", "good"] gives two levels in that order. The numbers come back with the answer, as each
// probability item's value.
Value OpenAIDMInvoker::_format_score_question(const std::string& name, const std::string& instructions,
                                              const zs::DMQuestion& question) {
  ValueList levels;
  if (question.criteria && question.criteria->is_list())
    for (const auto& criterion : question.criteria->as_list()) {
      if (!criterion.is_string())
        throw ZavodizodValueError("Score criteria must be strings. Provide the criteria as strings and retry.");
      levels.emplace_back(AnyMap{{std::string(OAKey::LABEL), criterion}});
    }
  AnyMap out;
  out.set(std::string(OAKey::NAME), Value(name));
  out.set(std::string(OAKey::TYPE), Value(OAOutputType::SCORE));
  out.set(std::string(OAKey::INSTRUCTIONS), Value(instructions));
  out.set(std::string(OAKey::LEVELS), Value(std::move(levels)));
  return Value(std::move(out));
}

Value OpenAIDMInvoker::_format_text(const std::string& content) {
  AnyMap part;
  part.set(std::string(OAKey::TYPE), Value(OAInputType::TEXT));
  part.set(std::string(OAKey::TEXT), Value(content));
  return Value(std::move(part));
}

Value OpenAIDMInvoker::_format_attachment(const zs::attachment::Attachment& content) {
  // The part before the first slash decides: "image/png" gives "image" and passes,
  // "application/pdf" is refused, and a type without a slash fails before the comparison.
  const auto slash = content.mime_type.find('/');
  if (slash == std::string::npos)
    throw qorv_core::ValueError("not enough values to unpack (expected 2, got 1)");
  if (content.mime_type.substr(0, slash) != zs::AttachmentType::IMAGE.str())
    throw ZavodizodValueError("OpenAIDMInvoker only supports image attachments, got " +
                              qorv_core::pyrepr::quote(content.mime_type) + ". Use image attachments only and retry.");
  AnyMap part;
  // The attachment's own settings for this provider form the base of the part. The type and the
  // image URL are set afterwards so that these settings cannot displace them.
  if (auto options = content.provider_config.find(zs::ModelProvider::OPENAI); options != content.provider_config.end())
    part = options->second;
  part.set(std::string(OAKey::TYPE), Value(OAInputType::IMAGE));
  part.set(std::string(OAKey::IMAGE_URL), Value(content.to_data_url()));
  return Value(std::move(part));
}

// ---------------------------------------------------------------------------------------------
// Answers and usage

zs::DMAnswers OpenAIDMInvoker::_process_answers(const json::value& response) const {
  const json::object& body = openai_dm_invoker::as_object(response, "response");
  const json::value& answers = openai_dm_invoker::required(body, OAKey::ANSWERS);
  if (!answers.is_array()) throw qorv_core::TypeError("answers must be a list");
  zs::DMAnswers result;
  for (const auto& item : answers.get_array()) {
    const json::object& answer = openai_dm_invoker::as_object(item, "answer");
    const json::value* name = answer.if_contains(OAKey::NAME);
    if (name == nullptr || !name->is_string())
      throw ZavodizodValueError("Answer does not contain a question name. Retry the request.");
    // If a name occurs twice, the later answer wins but keeps the earlier place: a, b, a gives the
    // second a, then b.
    openai_dm_invoker::put(result, std::string(name->get_string()), _process_answer(answer));
  }
  return result;
}

// Chooses the answer class by the type text. Fields fetched through required must be present,
// whereas a missing confidence or probabilities list is tolerated.
zs::DMAnswer OpenAIDMInvoker::_process_answer(const json::object& answer) {
  namespace h = openai_dm_invoker;
  const json::value* type = answer.if_contains(OAKey::TYPE);
  // A missing or non-text type gives an empty view, and is_text keeps such an answer out of all
  // the branches. The view points into the answer and is not used after it.
  const std::string_view type_text = type != nullptr && type->is_string() ? std::string_view(type->get_string()) : "";
  const bool is_text = type != nullptr && type->is_string();
  // A refusal needs none of the other fields, so none is read.
  if (is_text && type_text == OAOutputType::REFUSAL) return zs::RefusalAnswer{};
  if (is_text && type_text == OAOutputType::PREDICATE)
    return zs::NoulAnswer(h::number(h::required(answer, OAKey::PROBABILITY), OAKey::PROBABILITY));
  if (is_text && type_text == OAOutputType::CHOICE) {
    std::vector<std::pair<std::string, double>> probabilities;
    for (const auto& entry : h::list_or_empty(answer, OAKey::PROBABILITIES)) {
      const json::object& item = h::as_object(entry, "probability item");
      const json::value& value = h::required(item, OAKey::VALUE);
      if (!value.is_string()) throw qorv_core::TypeError("a choice value must be text");
      h::put(probabilities, std::string(value.get_string()),
             h::number(h::required(item, OAKey::PROBABILITY), OAKey::PROBABILITY));
    }
    // The chosen value is required even if the probabilities are absent, and it is not compared
    // with them.
    const json::value& choice = h::required(answer, OAKey::CHOICE);
    if (!choice.is_string()) throw qorv_core::TypeError("choice must be text");
    return zs::ChoiceAnswer(std::string(choice.get_string()), h::optional_number(answer, OAKey::CONFIDENCE),
                            std::move(probabilities));
  }
  if (is_text && type_text == OAOutputType::SCORE) {
    const json::array& items = h::list_or_empty(answer, OAKey::PROBABILITIES);
    // Shared by both loops below, so the legend and the probabilities use the same integer keys. A
    // value of 2.0 is refused because it is stored as a double.
    auto level = [](const json::object& item) {
      const json::value& value = h::required(item, OAKey::VALUE);
      if (!value.is_int64() && !value.is_uint64()) throw qorv_core::TypeError("a score value must be an integer");
      return value.to_number<std::int64_t>();
    };
    std::vector<std::pair<std::int64_t, double>> probabilities;
    for (const auto& entry : items) {
      const json::object& item = h::as_object(entry, "probability item");
      h::put(probabilities, level(item), h::number(h::required(item, OAKey::PROBABILITY), OAKey::PROBABILITY));
    }
    // Second pass over the same items: value 2 with probability 0.7 and label "good" gives 2 with
    // 0.7 above and 2 with "good" here. The label must be present but may be any JSON value.
    std::vector<std::pair<std::int64_t, zs::DMValue>> legend;
    for (const auto& entry : items) {
      const json::object& item = h::as_object(entry, "probability item");
      h::put(legend, level(item), zs::DMValue(h::required(item, OAKey::LABEL)));
    }
    return zs::ScoreAnswer(h::number(h::required(answer, OAKey::SCORE), OAKey::SCORE),
                           h::optional_number(answer, OAKey::CONFIDENCE), std::move(legend), std::move(probabilities));
  }
  // A text type is shown as it is, any other value through its repr. A missing type is shown the
  // same way as null.
  const std::string shown = is_text ? std::string(type_text) : Value(type != nullptr ? *type : json::value()).repr();
  throw ZavodizodValueError("The answer has an unknown type: " + shown + ". Retry the request.");
}

// Missing or null usage gives nullopt, which keeps "not reported" apart from a usage of 0 tokens.
std::optional<zs::TokenUsage> OpenAIDMInvoker::_process_usage(const json::value& response) const {
  namespace h = openai_dm_invoker;
  const json::object& body = h::as_object(response, "response");
  const json::value* usage_value = body.if_contains(OAKey::USAGE);
  if (usage_value == nullptr || usage_value->is_null()) return std::nullopt;
  const json::object& usage = h::as_object(*usage_value, OAKey::USAGE);
  // Both references point either into the response or at the static empty object, so they remain
  // valid for the counts below.
  const json::object& input_details = h::details(usage, OAKey::INPUT_TOKENS_DETAILS);
  const json::object& output_details = h::details(usage, OAKey::OUTPUT_TOKENS_DETAILS);
  // Counts are passed on as reported, with nothing subtracted: 100 input tokens of which 40 are
  // cached go in as 100 and 40.
  return zs::TokenUsage::from_token_details({
      .input_tokens = h::count(usage, OAKey::INPUT_TOKENS),
      .output_tokens = h::count(usage, OAKey::OUTPUT_TOKENS),
      .cached_tokens = h::count(input_details, OAKey::CACHED_TOKENS),
      .cache_write_tokens = h::count(input_details, OAKey::CACHE_WRITE_TOKENS),
      .thinking_tokens = h::count(output_details, OAKey::REASONING_TOKENS),
  });
}

}  // namespace qorv_zavodizod::dm_invoker
