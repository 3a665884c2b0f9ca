// The plain stream-chunk reader against a full JSON parse: whatever it accepts must parse as JSON
// and hold the same delta texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "lm_invoker/plain_chunk_reader.hpp"

namespace json = boost::json;
using qorv_zavodizod::lm_invoker::chat_completions::PlainChunkReader;

namespace {

std::string text_of(const json::object& delta, std::string_view key) {
  const json::value* v = delta.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static PlainChunkReader reader;
  if (!reader.read(text)) return 0;
  json::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) std::abort();
  std::size_t at = 0;
  const auto deltas = reader.deltas();
  if (const json::value* choices = doc.get_object().if_contains("choices")) {
    for (const json::value& choice : choices->as_array()) {
      const json::value* delta = choice.as_object().if_contains("delta");
      if (delta == nullptr) continue;
      if (at >= deltas.size()) std::abort();
      const auto& got = deltas[at++];
      const json::object& fields = delta->as_object();
      if (got.content != text_of(fields, "content") || got.reasoning[0] != text_of(fields, "reasoning_content") ||
          got.reasoning[1] != text_of(fields, "reasoning"))
        std::abort();
    }
  }
  if (at != deltas.size()) std::abort();
  return 0;
}
