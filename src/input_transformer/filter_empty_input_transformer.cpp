/*
 * Drops blank text parts from messages and keeps the other contents in order. transform tests
 * strings with is_blank, which decodes one code point at a time and compares it with a fixed
 * whitespace table. A message left with nothing raises an error instead of disappearing, so the
 * result has as many messages as the input.
 */
#include "qorv_zavodizod/input_transformer/filter_empty_input_transformer.hpp"

#include <fmt/format.h>

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::input_transformer {

namespace {
bool is_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}
}  // namespace

// Empty text is blank, as the loop has nothing to reject. The loop relies on decode_next to move
// pos forward.
bool FilterEmptyInputTransformer::is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (!is_whitespace(qorv_core::pyrepr::decode_next(text, pos))) return false;
  return true;
}

std::vector<schema::Message> FilterEmptyInputTransformer::transform(std::vector<schema::Message> messages) {
  std::vector<schema::Message> result;
  result.reserve(messages.size());
  for (const auto& message : messages) {
    std::vector<schema::MessageContent> kept;
    for (const auto& content : message.contents) {
      const auto* text = std::get_if<std::string>(&content);
      if (text == nullptr || !is_blank(*text)) kept.push_back(content);
    }
    // Also reached by a message that had no contents to begin with.
    if (kept.empty())
      throw exceptions::ZavodizodValueError(
          fmt::format("Message must have at least one non-empty content. Invalid message: {}. Add content to the "
                      "message and retry.",
                      message.str()));
    result.push_back(schema::Message{message.role, std::move(kept), message.metadata});
  }
  return result;
}

}  // namespace qorv_zavodizod::input_transformer
