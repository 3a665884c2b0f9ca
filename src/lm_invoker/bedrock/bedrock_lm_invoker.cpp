// BedrockLMInvoker: construction, builtin configuration, message formatting, the Converse and
// ConverseStream calls and their replies.
#include "qorv_zavodizod/lm_invoker/bedrock_lm_invoker.hpp"

#include <boost/json/monotonic_resource.hpp>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <boost/json/parse.hpp>

#include <mutex>

#include "lm_invoker/provider_descriptor.hpp"
#include "lm_invoker/stream_pieces.hpp"
#include "lm_invoker/settings_reader.hpp"
#include "lm_invoker/wire.hpp"
#include "provider_clients/aws/bedrock_client.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/events.hpp"
// Last: it declares lm_invoker::schema, which the headers above must not see.
#include "keys.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
namespace aws = provider_clients::aws;
using utils::AnyMap;
using utils::Value;
using Chain = output_transformer::OutputTransformerChain;

namespace bedrock_lm_invoker_detail {

constexpr std::string_view kSchemaWithTools =
    "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` and "
    "retry.";
constexpr std::string_view kMessages = "messages";
constexpr std::string_view kModelId = "modelId";
constexpr std::string_view kContentBlockStart = "contentBlockStart";

// Unicode whitespace as the filename rules see it.
bool is_space(char32_t c) {
  // Besides tab to carriage return and the space, this takes in the separators 0x1C to 0x1F. The
  // zero width space 0x200B lies just outside the 0x2000 to 0x200A range, so it counts as an
  // ordinary character.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The next code point of UTF-8 text; an invalid byte is one code point of its own (never a space).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller must pass i below s.size(), and i moves forward by at least one byte on every path,
  // so loops over it end. The lead byte gives the number of continuation bytes: 0xC3 shifted right
  // by 5 is 0x6, so one more byte follows.
  const auto b = static_cast<unsigned char>(s[i]);
  const int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
  if (extra == 0) {
    ++i;
    return b;
  }
  // A sequence cut off by the end of the text is handled like a bad lead byte: only one byte is
  // used up, and the bytes after it are looked at again on the next call.
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three extra bytes.
  // For the bytes 0xC3 0xA9 this gives 3, and the loop makes it (3 << 6) | 0x29, which is 0xE9.
  char32_t c = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto n = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((n >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (n & 0x3F);
  }
  // i moves past the sequence only after all its bytes have been checked, so a broken one never
  // swallows a valid character that follows.
  i += static_cast<std::size_t>(extra) + 1;
  return c;
}

constexpr std::string_view kCitationsContent = "citationsContent";
constexpr std::string_view kCitation = "citation";
constexpr std::string_view kSourceContent = "sourceContent";
// Unlike the names above it, this one is not read from the reply: it is the metadata key under
// which a citation keeps the answer text it supports.
constexpr std::string_view kOutputText = "output_text";

// The texts of a list of `{"text": ...}` entries, joined; entries without text add nothing.
std::string joined_texts(const json::value* entries) {
  // The pieces are joined with no separator, and a null pointer or a value that is not an array
  // gives an empty string.
  std::string out;
  if (entries == nullptr || !entries->is_array()) return out;
  for (const auto& entry : entries->get_array())
    if (const json::value* text = wire::field(&entry, "text"); text != nullptr && text->is_string())
      out += text->get_string();
  return out;
}

// A citation as a cited source: the quoted source text is its content, its other members (title,
// location, source) and the answer text it supports are its metadata.
qorv_core::Chunk citation_chunk(const json::value& citation, std::string_view output_text) {
  qorv_core::Chunk chunk;
  chunk.content = joined_texts(wire::field(&citation, kSourceContent));
  // Each member is copied into default storage, because a stream event's memory belongs to the
  // stream while the chunk lives on in the output.
  if (const auto* fields = citation.if_object())
    for (const auto& kv : *fields)
      if (kv.key() != kSourceContent) chunk.metadata[kv.key()] = json::value(kv.value(), json::storage_ptr());
  // Set after the loop, so it replaces a citation member that happens to have the same name. In a
  // stream it starts out empty and is filled in when the block ends.
  chunk.metadata[kOutputText] = output_text;
  return chunk;
}

// A `citationsContent` block: its text joins the answer, its citations become a citation item.
void process_citations_content(const json::value& content, zs::LMOutput& output) {
  const json::value* block = wire::field(&content, kCitationsContent);
  if (block == nullptr || !block->is_object()) return;
  // The block's text is joined once and given whole to each of its citations, so two citations of
  // one block carry the same output text.
  std::string text = joined_texts(wire::field(block, BKey::CONTENT.value()));
  std::vector<zs::LMOutputData> chunks;
  if (const json::value* citations = wire::field(block, "citations"); citations != nullptr && citations->is_array())
    for (const auto& citation : citations->get_array())
      if (citation.is_object()) chunks.emplace_back(citation_chunk(citation, text));
  // The text may be moved only here, after every chunk has taken its copy. Adding it before the
  // citations keeps the cited text ahead of its sources, and a block without text or without
  // citations adds no empty item.
  if (!text.empty()) output.add_text(std::move(text));
  if (!chunks.empty()) output.add_citation(std::move(chunks));
}

// With citations, the answer's texts next to each other are one text, followed by the citations
// found among them: a cited passage and the text around it read as one answer.
void join_cited_texts(zs::LMOutput& output) {
  // An output without citations is left exactly as it is, with its texts still separate. Otherwise
  // the items "A", "B", citation, "C", tool call become "ABC", citation, tool call.
  bool cited = false;
  for (const auto& item : output.outputs) cited = cited || item.type == zs::LMOutputType::CITATION.value();
  if (!cited) return;
  std::vector<zs::LMOutputItem> joined, citations;
  std::optional<std::string> text;
  // Ends a run: the joined text goes first, then the citations collected during it. The optional
  // tells a run without text from one with text, so citations alone bring no empty text item.
  auto flush = [&] {
    if (text) joined.push_back(zs::LMOutputItem{std::string(zs::LMOutputType::TEXT.value()), std::move(*text)});
    text.reset();
    for (auto& c : citations) joined.push_back(std::move(c));
    citations.clear();
  };
  // A citation does not end the run, which is how text on both sides of it is joined. Only an item
  // of another kind does, so tool calls and structured results keep their place relative to the
  // text.
  for (auto& item : output.outputs) {
    if (item.type == zs::LMOutputType::CITATION.value()) {
      citations.push_back(std::move(item));
    } else if (item.type == zs::LMOutputType::TEXT.value() && std::holds_alternative<std::string>(item.output)) {
      text = text.value_or(std::string()) + std::get<std::string>(item.output);
    } else {
      flush();
      joined.push_back(std::move(item));
    }
  }
  // Writes out the last run, which no later item has ended.
  flush();
  output.outputs = std::move(joined);
}

// Maps one accepted spelling to the name sent to the runtime. The given name must be in lower
// case, since it is compared with lowered input.
struct FormatAlias {
  std::string_view given;
  std::string_view format;
};

// The block formats the runtime accepts, per block kind, and the usual other names of each.
constexpr std::string_view kImageFormats[] = {"png", "jpeg", "gif", "webp"};
constexpr std::string_view kDocumentFormats[] = {"pdf", "csv", "doc", "docx", "xls", "xlsx", "html", "txt", "md"};
constexpr std::string_view kVideoFormats[] = {"mkv", "mov", "mp4", "webm", "flv", "mpeg", "mpg", "wmv", "three_gp"};
// Extensions and MIME subtypes are looked up in this one table, hence entries such as "htm" beside
// "vnd.ms-excel". An alias helps only if its format is also in the list of the block kind asked
// for.
constexpr FormatAlias kAliases[] = {
    {"jpg", "jpeg"},      {"jpe", "jpeg"},  {"htm", "html"},         {"markdown", "md"}, {"plain", "txt"},
    {"text", "txt"},      {"3gp", "three_gp"}, {"3gpp", "three_gp"}, {"quicktime", "mov"}, {"x-matroska", "mkv"},
    {"x-flv", "flv"},     {"x-ms-wmv", "wmv"}, {"msword", "doc"},   {"vnd.ms-excel", "xls"},
    {"vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
};

// Changes only A to Z, whatever the locale; bytes of non-ASCII characters pass through as they
// are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The accepted format of `name` for the block kind, or empty.
std::string_view accepted_format(std::string_view kind, std::string_view name) {
  // The candidate may point into this local string, so it must not be returned. The lookup returns
  // the matching entry of the constant tables instead, which stays valid after the call. "JPG" is
  // lowered to "jpg", mapped to "jpeg" and found for images, but gives an empty result for
  // documents.
  const std::string l = lower_ascii(name);
  std::string_view candidate = l;
  for (const auto& a : kAliases)
    if (a.given == l) candidate = a.format;
  auto find = [&](const auto& list) -> std::string_view {
    for (const auto f : list)
      if (f == candidate) return f;
    return {};
  };
  if (kind == "image") return find(kImageFormats);
  if (kind == "video") return find(kVideoFormats);
  // Every kind other than image and video is checked against the document formats.
  return find(kDocumentFormats);
}

// The block "format" of an attachment: its extension, else its MIME subtype, as a format the
// runtime accepts; anything else is refused before the call.
std::string converse_format(std::string_view kind, std::string_view extension, std::string_view mime_type) {
  // The extension wins whenever it is accepted, even if the MIME type says otherwise. It has to
  // come without a dot: ".png" matches nothing and leaves the decision to the MIME type.
  std::string_view format = accepted_format(kind, extension);
  if (format.empty()) {
    const auto slash = mime_type.find('/');
    // The subtype is all that follows the first slash: for "image/png" the slash is at 5 and "png"
    // is looked up. Parameters are not cut off, so "plain; charset=utf-8" would not match.
    if (slash != std::string_view::npos) format = accepted_format(kind, mime_type.substr(slash + 1));
  }
  if (!format.empty()) return std::string(format);
  // Reached only when both lookups fail. The list in the message comes from the same table the
  // check used, so the two cannot drift apart.
  std::string supported;
  auto join = [&](const auto& list) {
    for (const auto f : list) {
      if (!supported.empty()) supported += ", ";
      supported += f;
    }
  };
  if (kind == "image")
    join(kImageFormats);
  else if (kind == "video")
    join(kVideoFormats);
  else
    join(kDocumentFormats);
  throw exceptions::ZavodizodValueError("Unsupported " + std::string(kind) + " format: '" + std::string(extension) +
                                        "' (" + std::string(mime_type) + "). Supported formats: " + supported +
                                        ". Convert the attachment to a supported format and retry.");
}

json::value text_block(std::string_view text) { return json::object{{BKey::TEXT.value(), text}}; }

// The returned view points into the given object and is valid only as long as that object; the
// callers copy it into a string at once.
std::string_view member_text(const json::value& object, std::string_view key) {
  const json::value& v = wire::required_field(object, key);
  if (!v.is_string())
    throw exceptions::ZavodizodTypeError("The reply's `" + std::string(key) + "` is not a text.");
  return v.get_string();
}

// A missing or null count means zero, as when the reply reports no cache use, but a count that is
// present and not an integer is an error rather than a silent zero.
std::int64_t count_or_zero(const json::object& usage, std::string_view key) {
  const json::value* v = usage.if_contains(key);
  if (v == nullptr || v->is_null()) return 0;
  auto n = wire::as_int(*v);
  if (!n) throw exceptions::ZavodizodTypeError("The usage count `" + std::string(key) + "` is not an integer.");
  return *n;
}

}  // namespace bedrock_lm_invoker_detail

using namespace bedrock_lm_invoker_detail;

// Shared with tests: the filename rules of document blocks.
std::string sanitize_document_name(std::string_view name) {
  // Every character other than an ASCII letter, digit, whitespace or "-" becomes "-".
  std::string first;
  // The first pass never makes the text longer, since a code point is either copied or replaced by
  // one byte. "a_b(1).pdf" becomes "a-b-1--pdf" here and "a-b-1-pdf" after the second pass.
  first.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(name, i);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep || is_space(c))
      first.append(name.substr(start, i - start));
    else
      first.push_back('-');
  }
  // Runs of "-" become one; runs of whitespace become one space.
  std::string out;
  out.reserve(first.size());
  // This must follow the replacement, because several replaced characters in a row form a new run
  // of "-". The two kinds of run are shortened separately, so "a- -b" stays as it is.
  for (std::size_t i = 0; i < first.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(first, i);
    if (c == '-') {
      out.push_back('-');
      while (i < first.size() && first[i] == '-') ++i;
    } else if (is_space(c)) {
      // Looks ahead one code point at a time: k is the trial position and j moves only once the
      // code point proved to be whitespace. The loop therefore stops right before the first other
      // character, also after multi-byte spaces.
      std::size_t j = i;
      while (j < first.size()) {
        std::size_t k = j;
        if (!is_space(next_code_point(first, k))) break;
        j = k;
      }
      i = j;
      out.push_back(' ');
    } else {
      out.append(first.substr(start, i - start));
    }
  }
  return out;
}

// ---------------------------------------------------------------- construction

const InvokerClassInfo& BedrockLMInvoker::static_class_info() {
  // Built once on first use and shared by all instances. The constructor passes it to the base
  // while the object is still being built, so it has to be static.
  static const InvokerClassInfo info = [] {
    InvokerClassInfo i;
    i.class_name = "BedrockLMInvoker";
    i.supported_attachments = {zs::AttachmentType::DOCUMENT, zs::AttachmentType::IMAGE, zs::AttachmentType::VIDEO};
    return i;
  }();
  return info;
}

BedrockLMInvoker::BedrockLMInvoker(ConstructKey key, Options options)
    : BaseLMInvoker(key, static_class_info(),
                    zs::ModelId{zs::ModelProvider::BEDROCK, std::move(options.model_name), std::nullopt},
                    std::move(options.base)) {
  // Only the model name and the base options have been moved out of options by now; the members
  // read here are still intact. The client settings are kept as a member because the slot is made
  // from them and each model call passes them along again.
  client_kwargs_ = aws::runtime_client_kwargs(options.model_kwargs, options.region_name, options.access_key_id,
                                              options.secret_access_key);
  client_slot_ = aws::RuntimeClientSlot::for_kwargs(client_kwargs_);
}

std::shared_ptr<BedrockLMInvoker> BedrockLMInvoker::create(Options options) {
  return make_invoker<BedrockLMInvoker>(std::move(options));
}

// ---------------------------------------------------------------- builtin configuration

void BedrockLMInvoker::_build_config() {
  // A response schema takes over the tool configuration, so it cannot be combined with the
  // caller's own tools.
  const bool has_schema = wire::has_response_schema(response_schema());
  if (has_schema && !tools().empty()) throw exceptions::ZavodizodValueError(std::string(kSchemaWithTools));
  JsonObject config;
  if (has_schema) {
    // The schema is sent as a single tool, and the tool choice names it so that the model has to
    // call it. The arguments of that call are the structured answer, which _process_tool_call
    // later reads as such.
    const qorv_core::Tool schema_tool = _create_response_schema_tool(*response_schema());
    config[BKey::TOOL_CONFIG.value()] = json::object{
        {BKey::TOOLS.value(), json::array{_format_tool(schema_tool)}},
        {BKey::TOOL_CHOICE.value(), {{BKey::TOOL.value(), {{BKey::NAME.value(), schema_tool.name}}}}}};
  } else if (!tools().empty()) {
    json::array entries;
    for (const auto& tool : tools()) entries.push_back(_format_tool(tool));
    config[BKey::TOOL_CONFIG.value()] = json::object{{BKey::TOOLS.value(), std::move(entries)}};
  }
  // Assigned last, so an exception above leaves the previous configuration in place. Without
  // schema and tools it becomes empty.
  _builtin_config = std::move(config);
}

JsonObject BedrockLMInvoker::_format_tool(const qorv_core::Tool& tool) {
  // The runtime takes a description of at least one character, or none.
  json::object spec{{BKey::NAME.value(), tool.name}};
  if (tool.description && !tool.description->empty()) spec[BKey::DESCRIPTION.value()] = *tool.description;
  spec[BKey::INPUT_SCHEMA.value()] = json::object{{BKey::JSON.value(), tool.input_schema}};
  return {{BKey::TOOL_SPEC.value(), std::move(spec)}};
}

// ---------------------------------------------------------------- message formatting

std::pair<std::vector<zs::Message>, JsonObject> BedrockLMInvoker::_handle_system_message(
    std::vector<zs::Message> messages) {
  // The system text goes into the request configuration rather than the message list. If it is
  // missing or empty, the returned configuration is empty and the request has no system member.
  auto [rest, system] = _separate_system_message(std::move(messages));
  JsonObject config;
  if (system && !system->empty()) config[BKey::SYSTEM.value()] = json::array{text_block(*system)};
  return {std::move(rest), std::move(config)};
}

WireMessages BedrockLMInvoker::_format_messages(const std::vector<zs::Message>& messages) {
  WireMessages out;
  // Merging comes before conversion, so the result can have fewer entries than the input, and
  // positions in the two lists need not match.
  const std::vector<zs::Message> merged = _merge_adjacent_tool_result_messages(messages);
  out.reserve(merged.size());
  for (const auto& message : merged) {
    json::array content;
    content.reserve(message.contents.size());
    for (const auto& item : message.contents) content.push_back(_parse_content(item));
    out.push_back(
        json::object{{BKey::ROLE.value(), message.role.value()}, {BKey::CONTENT.value(), std::move(content)}});
  }
  return out;
}

json::value BedrockLMInvoker::_parse_text(const std::string& content, const json::object&) const {
  return text_block(content);
}

json::value BedrockLMInvoker::_parse_attachment(const zs::Attachment& content) const {
  // Only the image and video major types get their own block kind; everything else, such as
  // "application/pdf" or "text/plain", is treated as a document. An "audio/mpeg" attachment with
  // extension "mp3" thus lands there too and is refused by converse_format.
  const std::string_view major = wire::major_mime_type(content.mime_type);
  const bool media = major == zs::AttachmentType::IMAGE.value() || major == zs::AttachmentType::VIDEO.value();
  const std::string_view kind = media ? major : zs::AttachmentType::DOCUMENT.value();
  // The runtime takes blob members as base64 text in its JSON body.
  json::object source{
      {BKey::FORMAT.value(), converse_format(kind, content.extension, content.mime_type)},
      {BKey::SOURCE.value(), {{BKey::BYTES.value(), content.to_base64()}}}};
  // Document blocks alone carry a name, limited to the characters that sanitize_document_name lets
  // through.
  if (!media) source[BKey::NAME.value()] = sanitize_document_name(content.filename);
  return json::object{{kind, std::move(source)}};
}

json::value BedrockLMInvoker::_parse_tool_call(const zs::ToolCall& content) const {
  // The call goes back under its original id, which a tool result repeats in its own block so that
  // the two can be paired.
  return json::object{{BInputType::TOOL_USE.value(),
                       {{BKey::TOOL_USE_ID.value(), content.id},
                        {BKey::NAME.value(), content.name},
                        {BKey::INPUT.value(), content.args.to_json()}}}};
}

json::value BedrockLMInvoker::_parse_tool_result(const zs::ToolResult& content) const {
  // The output is sent as one text block, even when it holds JSON.
  return json::object{{BInputType::TOOL_RESULT.value(),
                       {{BKey::TOOL_USE_ID.value(), content.id},
                        {BKey::CONTENT.value(), json::array{text_block(content.output)}}}}};
}

// ---------------------------------------------------------------- model calls

JsonObject BedrockLMInvoker::_request(const WireMessages& messages, const JsonObject& config, bool in_arena) const {
  // The model id travels as a separate argument of the client call, and the messages are set first
  // and the configuration copied over them. A `messages` entry in the configuration would
  // therefore replace the conversation, so it is refused.
  if (config.contains(kModelId) || config.contains(kMessages))
    throw exceptions::ZavodizodValueError(
        "The request configuration must not set `modelId` or `messages`. Remove them from the hyperparameters and "
        "retry.");
  // The members (the messages are copied in) share one arena.
  JsonObject request(in_arena ? json::make_shared_resource<json::monotonic_resource>(2048) : json::storage_ptr());
  // One slot more than the configuration needs, for the messages.
  request.reserve(config.size() + 1);
  request[kMessages] = messages;
  for (const auto& [k, v] : config) request[k] = v;
  return request;
}

qorv_core::Task<zs::LMOutput> BedrockLMInvoker::_invoke(const WireMessages& messages, const JsonObject& config,
                                                        Chain* streamer, bool stream) {
  // The streamer is passed on only for a streamed call; a standard call emits nothing through it.
  if (stream) co_return co_await _invoke_streaming(messages, config, streamer);
  co_return co_await _invoke_standard(messages, config);
}

qorv_core::Task<zs::LMOutput> BedrockLMInvoker::_invoke_standard(const WireMessages& messages,
                                                                 const JsonObject& config) {
  JsonObject request = _request(messages, config);
  // The second value tells whether this call owns the client. An owned client must be closed here
  // before the call ends; one that is not owned is left open.
  auto [client, owned] = aws::RuntimeClientSlot::client_for_call(client_slot_.get(), client_kwargs_);
  // Emplaced, not assigned: the reply stays in the storage it was parsed into.
  std::optional<json::value> reply;
  // The error is held back so that an owned client is closed on success and failure alike, and is
  // raised again right after.
  std::exception_ptr failure;
  try {
    reply.emplace(co_await client->converse(_model_id.name.value_or(""), std::move(request)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (owned) client->close();
  if (failure) std::rethrow_exception(failure);
  const json::value& result = *reply;

  zs::LMOutput output;
  const json::value& content = wire::required_field(
      wire::required_field(wire::required_field(result, BKey::OUTPUT.value()), BKey::MESSAGE.value()),
      BKey::CONTENT.value());
  if (!content.is_array()) throw exceptions::ZavodizodTypeError("The reply's message `content` is not a list.");
  // Each of the three handlers looks for its own member and ignores an item without it, so a block
  // of another kind passes without error. The output keeps the order of the reply's blocks.
  for (const auto& item : content.get_array()) {
    _process_text(item, output);
    process_citations_content(item, output);
    _process_tool_call(item, output);
  }
  // Has to wait until the whole list is read, since the texts of one answer can be spread over
  // several blocks around the citations.
  join_cited_texts(output);
  _process_token_usage(result, output);
  _process_finish_details(result, output);
  co_return output;
}

void BedrockLMInvoker::_process_text(const json::value& content, zs::LMOutput& output) const {
  const json::value* text = wire::field(&content, BOutputType::TEXT.value());
  // Skipping empty text avoids output items with nothing in them.
  if (text == nullptr || !text->is_string() || text->get_string().empty()) return;
  output.add_text(std::string(text->get_string()));
}

void BedrockLMInvoker::_process_tool_call(const json::value& content, zs::LMOutput& output) const {
  const json::value* tool_use = wire::field(&content, BOutputType::TOOL_USE.value());
  // An empty `toolUse` map is treated like a missing one. Any other must have an `input`.
  if (tool_use == nullptr || (tool_use->is_object() && tool_use->get_object().empty())) return;
  const json::value& input = wire::required_field(*tool_use, BKey::INPUT.value());
  // With a schema configured, the tool call stands for the answer itself: its arguments become
  // structured output, as a map or a record, and no tool call is reported to the caller.
  if (wire::has_response_schema(response_schema())) {
    StructuredOutput structured = _extract_structured_output(Value(input));
    if (auto* m = std::get_if<AnyMap>(&structured))
      output.add_structured(std::move(*m));
    else
      output.add_structured(std::get<zs::RecordPtr>(std::move(structured)));
    return;
  }
  zs::ToolCall call;
  call.id = std::string(member_text(*tool_use, BKey::TOOL_USE_ID.value()));
  call.name = std::string(member_text(*tool_use, BKey::NAME.value()));
  // The arguments must be an object because they become a map of named values; a list or a plain
  // value is refused.
  if (!input.is_object())
    throw exceptions::ZavodizodTypeError("Tool arguments must be a JSON object. Check the model output and retry.");
  call.args = AnyMap::from_json(input.get_object());
  output.add_tool_call(std::move(call));
}

void BedrockLMInvoker::_process_token_usage(const json::value& result, zs::LMOutput& output) {
  const json::value& usage = wire::required_field(result, BKey::USAGE.value());
  if (!usage.is_object()) throw exceptions::ZavodizodTypeError("The reply's `usage` is not a map.");
  const auto input = wire::int_field(&usage, BKey::INPUT_TOKENS.value());
  const auto output_tokens = wire::int_field(&usage, BKey::OUTPUT_TOKENS.value());
  if (!input) wire::required_field(usage, BKey::INPUT_TOKENS.value());
  if (!output_tokens) wire::required_field(usage, BKey::OUTPUT_TOKENS.value());
  const std::int64_t cached = count_or_zero(usage.get_object(), BKey::CACHE_READ_INPUT_TOKENS.value());
  const std::int64_t cache_write = count_or_zero(usage.get_object(), BKey::CACHE_WRITE_INPUT_TOKENS.value());
  // The provider's "inputTokens" counts only the uncached input (its "totalTokens" adds the cache
  // counts on top), so the whole input is the sum and the uncached part stays "inputTokens".
  zs::TokenCounts counts;
  // With 100 uncached tokens, 900 read from the cache and 50 written to it, the whole input is
  // 1050, while the cached and written parts are also reported on their own.
  counts.input_tokens = input.value_or(0) + cached + cache_write;
  counts.output_tokens = output_tokens.value_or(0);
  counts.cached_tokens = cached;
  counts.cache_write_tokens = cache_write;
  output.token_usage = zs::TokenUsage::from_token_details(counts);
}

void BedrockLMInvoker::_process_finish_details(const json::value& result, zs::LMOutput& output) {
  const json::value& reason = wire::required_field(result, BKey::STOP_REASON.value());
  // A copy in default storage: stream events live in the stream's arena.
  output.finish_details.set(std::string(BKey::STOP_REASON.value()), Value(json::value(reason, json::storage_ptr())));
}

// ---------------------------------------------------------------- stream events

qorv_core::Task<zs::LMOutput> BedrockLMInvoker::_invoke_streaming(const WireMessages& messages,
                                                                  const JsonObject& config, Chain* streamer) {
  JsonObject request = _request(messages, config, false);
  zs::LMOutput output;
  // Holds the block that is still open: its text and id, its tool call and its citations. Deltas
  // fill it, and the block stop moves the content into the output and empties it for the next
  // block.
  zs::StreamBuffer buffer;
  auto [client, owned] = aws::RuntimeClientSlot::client_for_call(client_slot_.get(), client_kwargs_);
  std::exception_ptr failure;
  bool stopped = false;
  try {
    aws::ConverseStream stream = co_await client->converse_stream(_model_id.name.value_or(""), std::move(request));
    while (true) {
      aws::ConverseStream::Read read;
      // Takes a read that is ready at once without suspending, and waits only when there is none.
      if (!stream.poll_read(read)) read = co_await stream.next_read();
      if (read.plain) {
        // A block delta of text (or reasoning, which is not kept) read without a document.
        if (streamer != nullptr) streamer->mark_first_chunk();
        if (!read.text.empty()) co_await _process_text_fragment(read.text, buffer, streamer);
        continue;
      }
      const json::value* event = read.event;
      // A null event marks the end of the stream and is the only normal way out of the loop.
      if (event == nullptr) break;
      if (streamer != nullptr) streamer->mark_first_chunk();
      const json::object& e = event->get_object();
      if (const json::value* body = e.if_contains(kContentBlockStart)) _process_content_block_start(*body, buffer);
      if (const json::value* body = e.if_contains(BOutputType::CONTENT_BLOCK_DELTA.value()))
        co_await _process_content_block_delta(*body, buffer, streamer);
      // Checked after start and delta, so the block is closed only once the content handled above
      // is in the buffer.
      if (e.contains(BOutputType::CONTENT_BLOCK_STOP.value()))
        co_await _process_content_block_stop(buffer, output, streamer);
      if (const json::value* body = e.if_contains(BOutputType::MESSAGE_STOP.value())) {
        _process_finish_details(*body, output);
        // The loop goes on after the message stop, because the metadata event with the token usage
        // comes behind it.
        stopped = true;
      }
      if (const json::value* body = e.if_contains(BOutputType::METADATA.value())) _process_token_usage(*body, output);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (owned) client->close();
  if (failure) std::rethrow_exception(failure);
  // A stream that ends with a block still open or without its message stop was cut short:
  // raising keeps the buffered text from being dropped silently.
  if (!buffer.text.empty() || !buffer.tool_call.empty() || !buffer.citations.empty() || !stopped)
    throw aws::make_local_error("ResponseStreamingError",
                                "The ConverseStream response ended before its content block or message was closed.");
  // Changes only the returned output. The events already emitted keep the ids and borders of the
  // separate blocks.
  join_cited_texts(output);
  co_return output;
}

void BedrockLMInvoker::_process_content_block_start(const json::value& body, zs::StreamBuffer& buffer) {
  // A block that starts with anything but a tool use (the result of a tool the service ran itself)
  // opens no tool slot.
  const json::value* tool_use = wire::field(&wire::required_field(body, BKey::START.value()), BOutputType::TOOL_USE.value());
  if (tool_use == nullptr) return;
  if (!tool_use->is_object()) throw exceptions::ZavodizodTypeError("The block start's `toolUse` is not a map.");
  // The empty input marks the slot as open and gives the fragments something to append to; without
  // it, the first fragment would be refused. The members of the block start, such as the id and
  // name, are then copied out of the event's memory.
  buffer.tool_call.set(std::string(BKey::INPUT.value()), Value(std::string()));
  for (const auto& kv : tool_use->get_object()) buffer.tool_call.set(std::string(kv.key()), Value(json::value(kv.value(), json::storage_ptr())));
}

qorv_core::Task<void> BedrockLMInvoker::_process_content_block_delta(const json::value& body, zs::StreamBuffer& buffer,
                                                                     Chain* streamer) {
  // Each step below looks for its own member of the delta, so a delta without it changes nothing.
  const json::value& delta = wire::required_field(body, BKey::DELTA.value());
  co_await _process_text_delta(delta, buffer, streamer);
  _process_tool_call_delta(delta, buffer);
  // A citation of the open block's text, kept until the block ends.
  if (const json::value* citation = wire::field(&delta, kCitation); citation != nullptr && citation->is_object())
    buffer.citations.push_back(citation_chunk(*citation, {}));
}

qorv_core::Task<void> BedrockLMInvoker::_process_text_delta(const json::value& delta, zs::StreamBuffer& buffer,
                                                            Chain* streamer) {
  const json::value* text = wire::field(&delta, BOutputType::TEXT.value());
  if (text == nullptr || !text->is_string() || text->get_string().empty()) co_return;
  // Joins the path that the stream loop takes for plain reads, so both forms of text delta fill
  // the same buffer and emit the same events.
  co_await _process_text_fragment(text->get_string(), buffer, streamer);
}

qorv_core::Task<void> BedrockLMInvoker::_process_text_fragment(std::string_view text, zs::StreamBuffer& buffer,
                                                               Chain* streamer) {
  // `text` stays valid while this runs: the stream is not read meanwhile.
  if (buffer.text.empty()) {
    // One generator per thread avoids both a lock and fresh seeding for each block. It is used
    // before the next suspension point, so the coroutine cannot resume on another thread in
    // between.
    static thread_local boost::uuids::random_generator uuids;
    // The id is made at the first piece of text, not at the block start, so a block that has only
    // a tool call emits no start event. All pieces and the end event of the block share it.
    buffer.id = boost::uuids::to_string(uuids());
    if (streamer != nullptr) co_await streamer->emit(zs::ResponseEvent::start(buffer.id));
  }
  buffer.text += text;
  if (streamer != nullptr)
    co_await stream_pieces::emit_piece(*streamer, stream_pieces::piece(qorv_core::EventType::RESPONSE, buffer.id, text));
}

void BedrockLMInvoker::_process_tool_call_delta(const json::value& delta, zs::StreamBuffer& buffer) {
  const json::value* tool_use = wire::field(&delta, BOutputType::TOOL_USE.value());
  if (tool_use == nullptr) return;
  const json::value& fragment = wire::required_field(*tool_use, BKey::INPUT.value());
  // The fragments are pieces of one JSON text and need not be valid alone: {"city": and "Rome"}
  // are simply appended and parsed when the block stops. A missing or non-text input means no slot
  // is ready for them.
  Value* input = buffer.tool_call.find(BKey::INPUT.value());
  if (input == nullptr || !input->is_string())
    throw exceptions::ZavodizodValueError("A tool input fragment arrived while no tool use was open.");
  if (!fragment.is_string()) throw exceptions::ZavodizodTypeError("A tool input fragment is not a text.");
  *input = Value(input->as_string() + std::string(fragment.get_string()));
}

qorv_core::Task<void> BedrockLMInvoker::_process_content_block_stop(zs::StreamBuffer& buffer, zs::LMOutput& output,
                                                                    Chain* streamer) {
  // A cited block is closed in the order text, then citations, like a cited block of a standard
  // reply. The text has to stay in the buffer until every chunk has its copy.
  if (!buffer.citations.empty()) {
    std::vector<zs::LMOutputData> chunks;
    for (auto& chunk : buffer.citations) {
      // Only now is the text complete, so this replaces the empty value each chunk was given when
      // its citation arrived.
      chunk.metadata[kOutputText] = buffer.text;
      chunks.emplace_back(std::move(chunk));
    }
    buffer.citations.clear();
    if (!buffer.text.empty()) {
      if (streamer != nullptr) co_await streamer->emit(zs::ResponseEvent::end(buffer.id));
      output.add_text(std::move(buffer.text));
      // A moved-from string has no guaranteed content, so it is cleared explicitly. The check
      // below, the next block's first fragment and the final check of the stream all rely on it
      // being empty.
      buffer.text.clear();
      buffer.id.clear();
    }
    output.add_citation(std::move(chunks));
  }
  // Handles a block without citations; for a cited one the text is already gone, so no second end
  // event is sent.
  if (!buffer.text.empty()) {
    if (streamer != nullptr) co_await streamer->emit(zs::ResponseEvent::end(buffer.id));
    output.add_text(std::move(buffer.text));
    buffer.text.clear();
    buffer.id.clear();
  }
  if (!buffer.tool_call.empty()) {
    const json::value tool_call = buffer.tool_call.to_json();
    const json::value* input = wire::field(&tool_call, BKey::INPUT.value());
    // A tool called without arguments may send no fragment at all, leaving the input empty. That
    // is read as "{}" and gives an empty argument map instead of a parse error.
    const std::string text = input != nullptr && input->is_string() && !input->get_string().empty()
                                 ? std::string(input->get_string())
                                 : std::string("{}");
    // Parsing waits for the block stop, when all fragments have been joined.
    const json::value args = qorv_core::parse_json(text);
    if (!args.is_object())
      throw exceptions::ZavodizodTypeError("Tool arguments must be a JSON object. Check the model output and retry.");
    zs::ToolCall call;
    call.id = std::string(member_text(tool_call, BKey::TOOL_USE_ID.value()));
    call.name = std::string(member_text(tool_call, BKey::NAME.value()));
    call.args = AnyMap::from_json(args.get_object());
    output.add_tool_call(std::move(call));
    // Closes the slot: a later fragment without a new block start is refused, and the final check
    // of the stream finds nothing left open.
    buffer.tool_call = AnyMap{};
  }
}

// ---------------------------------------------------------------- builder and descriptor

std::shared_ptr<BaseLMInvoker> build_bedrock_lm_invoker(AnyMap settings) {
  settings_reader::Reader reader(std::move(settings), "BedrockLMInvoker");
  BedrockLMInvoker::Options options;
  // A missing model name becomes an empty string here and is not refused at this point.
  options.model_name = reader.optional_text("model_name").value_or("");
  options.access_key_id = reader.optional_text("access_key_id");
  options.secret_access_key = reader.optional_text("secret_access_key");
  // Assigned only when given, so that otherwise the region keeps the default set in Options.
  if (auto region = reader.optional_text("region_name")) options.region_name = *region;
  options.model_kwargs = reader.optional_map("model_kwargs");
  options.base = reader.base_options(/*with_thinking=*/false, /*with_single_transformers=*/true);
  reader.finish();
  return BedrockLMInvoker::create(std::move(options));
}

std::vector<ProviderDescriptor> bedrock_provider_rows() {
  // Ties the provider id to the builder above, so an invoker can be made from an untyped settings
  // map without naming its class or its Options.
  return {{zs::ModelProvider::BEDROCK, "BedrockLMInvoker", &build_bedrock_lm_invoker, "",
           provider_clients::KeyReader::invoker, "", false}};
}

}  // namespace qorv_zavodizod::lm_invoker
