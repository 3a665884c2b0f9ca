/*
 * Separates model text into thinking and response parts at the think tags, which are themselves
 * removed. Complete items and streamed events share one scanner and the thinking flag that tells
 * it which tag to look for. For items the flag is reset per text; for events it carries over,
 * together with the ids of the open blocks, until the response end event closes them. Events must
 * therefore arrive in stream order.
 */
#include "qorv_zavodizod/output_transformer/think_tag_output_transformer.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "qorv_zavodizod/schema/events.hpp"

namespace qorv_zavodizod::output_transformer {
namespace {

// The text is never empty, which lets an empty id stand for a block that is not open.
std::string new_block_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// Cuts text at the tag of the current mode; on_piece gets each piece (possibly empty), on_tag
// runs at each tag and must update the mode read by tag_of_mode.
template <class TagOfMode, class OnPiece, class OnTag>
void scan_tags(std::string_view text, TagOfMode tag_of_mode, OnPiece on_piece, OnTag on_tag) {
  // With P as the opening and S as the closing tag, "aPbSc" gives piece a, a tag, piece b, a tag,
  // piece c. Text that ends on a tag leaves nothing to scan, so no final piece is reported.
  while (!text.empty()) {
    // Read again on each pass, because on_tag has just switched the mode; a tag of the other mode
    // is treated as ordinary text.
    const std::string_view tag = tag_of_mode();
    const auto pos = text.find(tag);
    if (pos == std::string_view::npos) {
      on_piece(text);
      return;
    }
    on_piece(text.substr(0, pos));
    text.remove_prefix(pos + tag.size());
    on_tag();
  }
}

// A value that is not a string counts as empty text, so such a response event produces nothing.
std::string event_text(const qorv_core::Event& event) {
  if (const auto* s = event.value.if_string()) return std::string(*s);
  return {};
}

}  // namespace

std::vector<schema::LMOutputItem> ThinkTagOutputTransformer::_transform_output_item(
    const schema::LMOutputItem& output_item) {
  if (output_item.type != schema::LMOutputType::TEXT.value()) return {output_item};
  const auto* text = std::get_if<std::string>(&output_item.output);
  if (!text) return {output_item};
  // Each text item starts outside thinking, whatever an unclosed tag in the previous item left
  // behind.
  thinking = false;
  std::vector<schema::LMOutputItem> items;
  scan_tags(
      *text, [this] { return thinking ? ThinkTag::SUFFIX : ThinkTag::PREFIX; },
      [&](std::string_view piece) { _add_output_item(items, piece); }, [this] { thinking = !thinking; });
  return items;
}

void ThinkTagOutputTransformer::_add_output_item(std::vector<schema::LMOutputItem>& items,
                                                 std::string_view text) const {
  if (text.empty()) return;
  if (thinking) {
    schema::Thinking record;
    record.thinking = std::string(text);
    items.push_back({std::string(schema::LMOutputType::THINKING.value()), std::move(record)});
  } else {
    items.push_back({std::string(schema::LMOutputType::TEXT.value()), std::string(text)});
  }
}

// Rewrites response events into separately identified blocks and passes other types through. With
// P as the opening tag, "aPb" followed by the end event gives response start, a, response end,
// thinking start, b, thinking end.
std::vector<qorv_core::Event> ThinkTagOutputTransformer::_transform_event(const qorv_core::Event& event) {
  const std::string response_type(qorv_core::EventType::RESPONSE);
  // Dropped because _start_response() makes its own start event, with a new id, once there is text
  // to show.
  if (event.type == response_type + std::string(qorv_core::EventTypeSuffix::START)) return {};
  std::vector<qorv_core::Event> events;
  if (event.type == response_type + std::string(qorv_core::EventTypeSuffix::END)) {
    // Each close does nothing if its block is not open, so calling both covers either state.
    _close_thinking(events);
    _close_response(events);
    return events;
  }
  if (event.type != response_type) return {event};
  const std::string text = event_text(event);
  scan_tags(
      text, [this] { return thinking ? ThinkTag::SUFFIX : ThinkTag::PREFIX; },
      [&](std::string_view piece) { _add_event(events, piece); }, [&] { _toggle_event_state(events); });
  return events;
}

void ThinkTagOutputTransformer::_add_event(std::vector<qorv_core::Event>& events, std::string_view text) {
  if (text.empty()) return;
  if (thinking) {
    events.push_back(schema::ThinkingEvent::content(thinking_id, std::string(text)));
  } else {
    // Opened lazily, so no empty response block appears before a leading think tag.
    _start_response(events);
    events.push_back(schema::ResponseEvent::content(response_id, std::string(text)));
  }
}

void ThinkTagOutputTransformer::_toggle_event_state(std::vector<qorv_core::Event>& events) {
  if (thinking) {
    _close_thinking(events);
  } else {
    // The response block ends before thinking begins, so the blocks do not overlap; later response
    // text gets a new id.
    _close_response(events);
    _start_thinking(events);
  }
}

void ThinkTagOutputTransformer::_start_response(std::vector<qorv_core::Event>& events) {
  if (!response_id.empty()) return;
  response_id = new_block_id();
  events.push_back(schema::ResponseEvent::start(response_id));
}

void ThinkTagOutputTransformer::_start_thinking(std::vector<qorv_core::Event>& events) {
  if (!thinking_id.empty()) return;
  thinking_id = new_block_id();
  // This flag makes the scanner look for the closing tag next, and _close_thinking() resets it.
  thinking = true;
  events.push_back(schema::ThinkingEvent::start(thinking_id));
}

void ThinkTagOutputTransformer::_close_response(std::vector<qorv_core::Event>& events) {
  if (response_id.empty()) return;
  // The end event needs the id, so it is built before the id is cleared.
  events.push_back(schema::ResponseEvent::end(response_id));
  response_id.clear();
}

void ThinkTagOutputTransformer::_close_thinking(std::vector<qorv_core::Event>& events) {
  if (thinking_id.empty()) return;
  events.push_back(schema::ThinkingEvent::end(thinking_id));
  thinking_id.clear();
  thinking = false;
}

}  // namespace qorv_zavodizod::output_transformer
