// The plain stream-chunk readers of every road against a full JSON parse: whatever one accepts must
// parse as JSON and hold the same texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "lm_invoker/plain_chunk_reader.hpp"
#include "provider_clients/anthropic/client.hpp"
#include "provider_clients/aws/bedrock_client.hpp"
#include "provider_clients/google/client.hpp"

namespace json = boost::json;
using qorv_zavodizod::lm_invoker::chat_completions::PlainChunkReader;

namespace {

// A missing key and a value that is not a string both read as empty text, so a reader that leaves
// a field empty in either case still compares equal.
std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Called once a reader has accepted the text, or has thrown on it: text that then fails to parse,
// or parses to something other than an object, is itself the finding and aborts.
json::value parsed(std::string_view text) {
  json::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) std::abort();
  return doc;
}

void chat_completions(std::string_view text) {
  // The reader is kept between inputs, so texts left over from an earlier chunk would show up as a
  // mismatch in a later one.
  static PlainChunkReader reader;
  // A refusal is not checked, since a reader may decline a chunk and leave it to the full parse.
  if (!reader.read(text)) return;
  const json::value doc = parsed(text);
  std::size_t at = 0;
  const auto deltas = reader.deltas();
  if (const json::value* choices = doc.get_object().if_contains("choices")) {
    // as_array and as_object throw on another kind and nothing here catches that, so accepting a
    // wrongly shaped document ends the run just as a mismatch does.
    for (const json::value& choice : choices->as_array()) {
      const json::value* delta = choice.as_object().if_contains("delta");
      // A choice without a delta takes no slot in the reader's list. With choices of delta, no
      // delta, delta, the third is compared with deltas[1].
      if (delta == nullptr) continue;
      if (at >= deltas.size()) std::abort();
      const auto& got = deltas[at++];
      const json::object& fields = delta->as_object();
      if (got.content != text_of(fields, "content") || got.refusal != text_of(fields, "refusal") ||
          got.reasoning[0] != text_of(fields, "reasoning_content") || got.reasoning[1] != text_of(fields, "reasoning"))
        std::abort();
    }
  }
  // The check inside the loop catches too few deltas; this one catches deltas the document does
  // not hold.
  if (at != deltas.size()) std::abort();
}

void anthropic(std::string_view text) {
  qorv_zavodizod::provider_clients::anthropic::MessageAssembler assembler;
  // Opens a text block at index 0, so that a delta for that index has a block to land in.
  assembler.apply(json::parse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  const json::value* event = nullptr;
  try {
    event = assembler.apply_plain_delta(text);
  } catch (const std::exception&) {
    // A block that did not start: the parse must still read it as a delta.
    if (text_of(parsed(text).get_object(), "type") != "content_block_delta") std::abort();
    return;
  }
  // Null means the text was not taken as a plain delta, which leaves nothing to compare.
  if (event == nullptr) return;
  const json::value doc = parsed(text);
  if (text_of(doc.get_object(), "type") != "content_block_delta" || doc.at("delta") != event->at("delta")) std::abort();
}

void google(std::string_view text) {
  using Part = qorv_zavodizod::provider_clients::google::ContentStream::PlainPart;
  // Both vectors are reused between inputs, so the reader must drop the parts of the previous
  // chunk or the count below is wrong.
  static std::vector<Part> parts;
  static std::vector<std::string> texts;
  if (!qorv_zavodizod::provider_clients::google::read_plain_chunk(text, parts, texts)) return;
  const json::value doc = parsed(text);
  std::size_t at = 0;
  for (const json::value& candidate : doc.at("candidates").as_array()) {
    const json::value* content = candidate.as_object().if_contains("content");
    const json::value* list = content != nullptr ? content->as_object().if_contains("parts") : nullptr;
    if (list == nullptr) continue;
    for (const json::value& part : list->as_array()) {
      if (at >= parts.size()) std::abort();
      const json::object& p = part.as_object();
      const json::value* thought = p.if_contains("thought");
      // An absent thought counts as false, so the reader has to report false for it too.
      if (parts[at].text != text_of(p, "text") || parts[at].thought != (thought != nullptr && thought->as_bool()))
        std::abort();
      ++at;
    }
  }
  if (at != parts.size()) std::abort();
}

void bedrock(std::string_view text) {
  std::string_view got;
  // got is a view and owns nothing; scratch is declared beside it so that text placed there lives
  // until the comparison.
  std::string scratch;
  if (!qorv_zavodizod::provider_clients::aws::read_plain_block_delta(text, got, scratch)) return;
  const json::value doc = parsed(text);
  if (got != text_of(doc.at("delta").as_object(), "text")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  chat_completions(text);
  anthropic(text);
  google(text);
  bedrock(text);
  return 0;
}
