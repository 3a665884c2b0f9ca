/*
 * Holds the provider-neutral half of the chat models: joining streamed chunks into one message,
 * converting messages to and from JSON, and wrapping a model with tools or a response schema. A
 * BaseChatModel, or a binding made from it, packs messages and options into a ChatRequest and
 * hands it to the model's _agenerate or _astream. Chunks are folded in arrival order with
 * operator+, which matches content blocks and tool calls by their index. For a schema, the
 * complete answer's text is parsed as JSON, and failures are recorded in the result before the
 * binding decides whether to throw.
 */
#include "qorv_zavodizod/utils/langchain_chat_model.hpp"

#include <exception>
#include <utility>

#include <boost/json/parse.hpp>

#include "qorv_core/exceptions.hpp"

namespace qorv_zavodizod::utils::langchain {

namespace json = boost::json;

namespace langchain_chat_model_detail {

json::object text_block(std::string text) { return json::object{{"type", "text"}, {"text", std::move(text)}}; }

// Null, "" and {} count as no value, while an empty list does not; merge_args uses this to keep
// earlier arguments when a later fragment brings none.
bool empty_value(const json::value& v) {
  return v.is_null() || (v.is_string() && v.get_string().empty()) || (v.is_object() && v.get_object().empty());
}

// Appends the blocks of `right`, merging a block into the left one with the same "index".
void append_blocks(json::array& left, const json::array& right) {
  // Blocks already appended from `right` are part of `left` for the next round, so two blocks of
  // `right` with the same index merge with each other too.
  for (const json::value& block : right) {
    const json::value* index = block.is_object() ? block.get_object().if_contains("index") : nullptr;
    json::object* same = nullptr;
    if (index != nullptr && !index->is_null()) {
      for (json::value& existing : left)
        if (existing.is_object()) {
          const json::value* other = existing.get_object().if_contains("index");
          // The scan goes on after a match, so the last block with that index wins. The pointer
          // stays valid because `left` only grows on the path that found no match.
          if (other != nullptr && *other == *index) same = &existing.get_object();
        }
    }
    if (same == nullptr) {
      left.push_back(block);
      continue;
    }
    // Text members are joined, so "Hel" and "lo" under one index become "Hello". "type" and
    // "index" identify the block and repeat in fragments, so joining them would give values such
    // as "texttext". Other members keep the left value unless it is absent or null.
    for (const auto& entry : block.get_object()) {
      json::value* mine = same->if_contains(entry.key());
      if (mine != nullptr && mine->is_string() && entry.value().is_string() && entry.key() != "type" &&
          entry.key() != "index")
        mine->get_string().append(entry.value().get_string());
      else if (mine == nullptr || mine->is_null())
        (*same)[entry.key()] = entry.value();
    }
  }
}

// Two texts stay a text. In every other pairing the result is a list: "Hi" joined with a list
// becomes a text block followed by that list's blocks, and an empty text adds no block. The block
// made from a text has no index, so later blocks never merge into it.
json::value join_content(json::value left, const json::value& right) {
  if (left.is_string() && right.is_string()) {
    left.get_string().append(right.get_string());
    return left;
  }
  json::array blocks;
  for (const json::value* side : {static_cast<const json::value*>(&left), &right}) {
    if (side->is_string()) {
      if (!side->get_string().empty()) blocks.push_back(text_block(std::string(side->get_string())));
    } else if (side->is_array()) {
      append_blocks(blocks, side->get_array());
    }
  }
  return blocks;
}

// Two texts are fragments of one JSON document and are joined: `{"a":` and `1}` give `{"a":1}`.
// Otherwise a non-empty right side replaces the left one whole.
json::value merge_args(json::value left, const json::value& right) {
  if (left.is_string() && right.is_string()) {
    left.get_string().append(right.get_string());
    return left;
  }
  if (empty_value(right)) return left;
  return right;
}

// Only calls with an index can merge; one without it is always appended, even when its id equals
// an earlier one. The id and name come from the first fragment that has them, while the arguments
// accumulate.
void merge_tool_calls(std::vector<ToolCall>& left, const std::vector<ToolCall>& right) {
  for (const ToolCall& call : right) {
    ToolCall* same = nullptr;
    if (call.index)
      for (ToolCall& existing : left)
        if (existing.index == call.index) same = &existing;
    if (same == nullptr) {
      left.push_back(call);
      continue;
    }
    if (same->id.empty()) same->id = call.id;
    if (same->name.empty()) same->name = call.name;
    same->args = merge_args(std::move(same->args), call.args);
  }
}

// Counts add up; nested maps are summed the same way.
void sum_usage(json::object& left, const json::object& right) {
  for (const auto& entry : right) {
    // An input count of 3 followed by 5 gives 8. Where the two sides are neither both int64 nor
    // both maps, the right value replaces the left one unless it is null.
    json::value* mine = left.if_contains(entry.key());
    if (mine == nullptr || mine->is_null()) {
      left[entry.key()] = entry.value();
    } else if (mine->is_int64() && entry.value().is_int64()) {
      *mine = mine->get_int64() + entry.value().get_int64();
    } else if (mine->is_object() && entry.value().is_object()) {
      sum_usage(mine->get_object(), entry.value().get_object());
    } else if (!entry.value().is_null()) {
      *mine = entry.value();
    }
  }
}

// Later values replace earlier ones instead of being joined, so a model name repeated in every
// chunk stays a single name. A null on the right never erases a value already present, and nested
// maps merge by the same rule.
void merge_metadata(json::object& left, const json::object& right) {
  for (const auto& entry : right) {
    json::value* mine = left.if_contains(entry.key());
    if (mine != nullptr && mine->is_object() && entry.value().is_object())
      merge_metadata(mine->get_object(), entry.value().get_object());
    else if (mine == nullptr || !entry.value().is_null())
      left[entry.key()] = entry.value();
  }
}

json::object tool_call_to_json(const ToolCall& call) {
  json::object out{{"type", "tool_call"}, {"id", call.id}, {"name", call.name}, {"args", call.args}};
  if (call.index) out["index"] = *call.index;
  return out;
}

const json::value& member(const json::object& object, std::string_view key) {
  // The shared null lets an absent key be returned by reference, so callers treat absent and null
  // alike. A reference to a found member is valid only as long as `object` is.
  static const json::value null;
  const json::value* v = object.if_contains(key);
  return v == nullptr ? null : *v;
}

// Absent and null both give an empty text; any other non-text value throws.
std::string text_member(const json::object& object, std::string_view key) {
  const json::value& v = member(object, key);
  if (v.is_null()) return {};
  if (!v.is_string()) throw qorv_core::ValueError("Message member '" + std::string(key) + "' must be a text.");
  return std::string(v.get_string());
}

json::value content_member(const json::object& object, json::value fallback) {
  const json::value& v = member(object, "content");
  if (v.is_null()) return fallback;
  if (!v.is_string() && !v.is_array()) throw qorv_core::ValueError("Message content must be a text or a list.");
  return v;
}

// Runs the model with the tools announced.
class ToolBinding : public Runnable {
 public:
  ToolBinding(std::shared_ptr<BaseChatModel> model, std::vector<Tool> tools)
      : model_(std::move(model)), tools_(std::move(tools)) {}

  qorv_core::Task<InvokeResult> ainvoke(std::vector<Message> messages, json::object options) override {
    // The tools are copied into each request, so one binding can serve many calls.
    co_return InvokeResult(co_await model_->_agenerate(ChatRequest{std::move(messages), std::move(options), tools_, {}}));
  }
  qorv_core::Task<std::unique_ptr<ChunkStream>> astream(std::vector<Message> messages, json::object options) override {
    co_return co_await model_->_astream(ChatRequest{std::move(messages), std::move(options), tools_, {}});
  }

 private:
  std::shared_ptr<BaseChatModel> model_;
  std::vector<Tool> tools_;
};

// Runs the model asked for JSON of a schema and parses its answer.
class StructuredBinding : public Runnable {
 public:
  StructuredBinding(std::shared_ptr<BaseChatModel> model, schema::ResponseSchema response_schema, bool include_raw)
      : model_(std::move(model)), schema_(std::move(response_schema)), include_raw_(include_raw) {}

  qorv_core::Task<InvokeResult> ainvoke(std::vector<Message> messages, json::object options) override {
    AIMessage raw = co_await model_->_agenerate(ChatRequest{std::move(messages), std::move(options), {}, schema_});
    // The schema is read after the model has answered, so this binding must stay alive until the
    // task has finished.
    StructuredResult result = parse_structured(std::move(raw), schema_);
    // The error text is dereferenced here, so parse_structured must set it whenever it leaves
    // `parsed` null. With include_raw the caller gets the failure inside the result instead of an
    // exception.
    if (!include_raw_ && result.parsed.is_null()) throw qorv_core::ValueError(*result.parsing_error);
    co_return InvokeResult(std::move(result));
  }
  // Streaming only asks the model for the schema: chunks pass through unparsed, and include_raw
  // has no effect.
  qorv_core::Task<std::unique_ptr<ChunkStream>> astream(std::vector<Message> messages, json::object options) override {
    co_return co_await model_->_astream(ChatRequest{std::move(messages), std::move(options), {}, schema_});
  }

 private:
  std::shared_ptr<BaseChatModel> model_;
  schema::ResponseSchema schema_;
  bool include_raw_;
};

}  // namespace langchain_chat_model_detail

namespace detail = langchain_chat_model_detail;

// Joins the text parts of the content without a separator. In a list, bare strings and blocks of
// type "text" count; other blocks, such as images, are skipped.
std::string AIMessage::text() const {
  if (content.is_string()) return std::string(content.get_string());
  std::string out;
  if (!content.is_array()) return out;
  for (const json::value& block : content.get_array()) {
    if (block.is_string()) {
      out.append(block.get_string());
    } else if (block.is_object()) {
      const json::object& b = block.get_object();
      const json::value* type = b.if_contains("type");
      const json::value* text = b.if_contains("text");
      if (type != nullptr && *type == "text" && text != nullptr && text->is_string()) out.append(text->get_string());
    }
  }
  return out;
}

// A list holding one empty text block is not empty by this test, although text() returns "" for
// it.
bool AIMessage::content_empty() const {
  return (content.is_string() && content.get_string().empty()) || (content.is_array() && content.get_array().empty()) ||
         content.is_null();
}

// Order matters, as texts and argument fragments are appended left to right. Usage is summed only
// when both sides have it, so a chunk without usage leaves the running total alone.
AIMessage operator+(AIMessage left, const AIMessage& right) {
  left.content = detail::join_content(std::move(left.content), right.content);
  detail::merge_tool_calls(left.tool_calls, right.tool_calls);
  if (right.usage_metadata) {
    if (left.usage_metadata)
      detail::sum_usage(*left.usage_metadata, *right.usage_metadata);
    else
      left.usage_metadata = right.usage_metadata;
  }
  detail::merge_metadata(left.response_metadata, right.response_metadata);
  return left;
}

// The result can be read back by message_from_json. For an AI message "tool_calls" is written even
// when empty, while usage and response metadata appear only when there is something to store.
json::object message_to_json(const Message& message) {
  return std::visit(
      [](const auto& m) -> json::object {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SystemMessage>) {
          return json::object{{"type", "system"}, {"content", m.content}};
        } else if constexpr (std::is_same_v<M, HumanMessage>) {
          return json::object{{"type", "human"}, {"content", m.content}};
        } else if constexpr (std::is_same_v<M, AIMessage>) {
          json::array calls;
          for (const ToolCall& call : m.tool_calls) calls.push_back(detail::tool_call_to_json(call));
          json::object out{{"type", "ai"}, {"content", m.content}, {"tool_calls", std::move(calls)}};
          if (m.usage_metadata) out["usage_metadata"] = *m.usage_metadata;
          if (!m.response_metadata.empty()) out["response_metadata"] = m.response_metadata;
          return out;
        } else {
          return json::object{{"type", "tool"}, {"content", m.content}, {"tool_call_id", m.tool_call_id}};
        }
      },
      message);
}

// A missing "type" reads as an empty text and so ends in the unknown-type error. Content may be
// absent: it becomes an empty list for system and human messages and an empty text for AI and tool
// messages.
Message message_from_json(const json::value& value) {
  if (!value.is_object()) throw qorv_core::ValueError("A message must be a map.");
  const json::object& o = value.get_object();
  const std::string type = detail::text_member(o, "type");
  if (type == "system") return SystemMessage{detail::content_member(o, json::array{})};
  if (type == "human") return HumanMessage{detail::content_member(o, json::array{})};
  if (type == "tool") return ToolMessage{detail::text_member(o, "content"), detail::text_member(o, "tool_call_id")};
  if (type != "ai") throw qorv_core::ValueError("Unknown message type '" + type + "'.");
  AIMessage m;
  m.content = detail::content_member(o, "");
  if (const json::value& calls = detail::member(o, "tool_calls"); calls.is_array()) {
    for (const json::value& call : calls.get_array()) {
      if (!call.is_object()) throw qorv_core::ValueError("A tool call must be a map.");
      const json::object& c = call.get_object();
      // Missing arguments are stored as null. An index that is not an int64 is dropped in the next
      // step, which leaves the call unable to merge with others.
      ToolCall tc{detail::text_member(c, "id"), detail::text_member(c, "name"), detail::member(c, "args"), {}};
      if (const json::value& index = detail::member(c, "index"); index.is_int64()) tc.index = index.get_int64();
      m.tool_calls.push_back(std::move(tc));
    }
  }
  if (const json::value& usage = detail::member(o, "usage_metadata"); usage.is_object())
    m.usage_metadata = usage.get_object();
  if (const json::value& metadata = detail::member(o, "response_metadata"); metadata.is_object())
    m.response_metadata = metadata.get_object();
  return m;
}

qorv_core::Task<InvokeResult> BaseChatModel::ainvoke(std::vector<Message> messages, json::object options) {
  co_return InvokeResult(co_await _agenerate(ChatRequest{std::move(messages), std::move(options), {}, {}}));
}

qorv_core::Task<std::unique_ptr<ChunkStream>> BaseChatModel::astream(std::vector<Message> messages,
                                                                     json::object options) {
  co_return co_await _astream(ChatRequest{std::move(messages), std::move(options), {}, {}});
}

// The binding shares ownership of the model, so it may outlive the caller's pointer. The model
// must already be held by a shared_ptr, or shared_from_this throws std::bad_weak_ptr. The cast is
// needed because this method is const while the binding calls the model through a non-const
// pointer.
std::shared_ptr<Runnable> BaseChatModel::bind_tools(std::vector<Tool> tools) const {
  return std::make_shared<detail::ToolBinding>(std::const_pointer_cast<BaseChatModel>(shared_from_this()),
                                               std::move(tools));
}

std::shared_ptr<Runnable> BaseChatModel::with_structured_output(schema::ResponseSchema response_schema,
                                                                bool include_raw) const {
  return std::make_shared<detail::StructuredBinding>(std::const_pointer_cast<BaseChatModel>(shared_from_this()),
                                                     std::move(response_schema), include_raw);
}

// Returns a reference into the argument, so the schema passed in must outlive its use.
const json::object& response_json_schema(const schema::ResponseSchema& response_schema) {
  if (const auto* record = std::get_if<schema::RecordType>(&response_schema)) return record->json_schema;
  return std::get<json::object>(response_schema);
}

StructuredResult parse_structured(AIMessage raw, const schema::ResponseSchema& response_schema) {
  StructuredResult result;
  boost::system::error_code ec;
  // The text has to be read before `raw` is moved into the result on the next line. The error_code
  // overload makes malformed JSON an ordinary result instead of an exception.
  const json::value parsed = json::parse(raw.text(), ec);
  result.raw = std::move(raw);
  if (ec) {
    result.parsing_error = "The answer is not valid JSON: " + ec.message() + ".";
    return result;
  }
  if (!parsed.is_object()) {
    result.parsing_error = "The answer is not a JSON object.";
    return result;
  }
  AnyMap map = AnyMap::from_json(parsed.get_object());
  const auto* record = std::get_if<schema::RecordType>(&response_schema);
  // For a plain JSON schema the object is handed back as a map just as it was parsed; its members
  // are not compared with the schema here.
  if (record == nullptr) {
    result.parsed = Value(std::move(map));
    return result;
  }
  // A missing converter and an exception from the converter both end as parsing_error, so the raw
  // answer is kept in the result for the caller.
  try {
    if (!record->from_map) throw qorv_core::TypeError("Record type '" + record->name + "' has no converter.");
    result.parsed = Value::object(std::const_pointer_cast<schema::RecordBase>(record->from_map(map)));
  } catch (const std::exception& e) {
    result.parsing_error = e.what();
  }
  return result;
}

}  // namespace qorv_zavodizod::utils::langchain
