// Splits "<think>...</think>" blocks out of model text: TEXT items into TEXT and THINKING items,
// response stream events into separate response and thinking blocks, each under a fresh id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qorv_zavodizod/output_transformer/output_transformer.hpp"

namespace qorv_zavodizod::output_transformer {

struct ThinkTag {
  static constexpr std::string_view PREFIX = "<think>";
  static constexpr std::string_view SUFFIX = "</think>";
};

// Keeps the state of one stream: use one instance per model call, events in stream order.
class ThinkTagOutputTransformer : public BaseOutputTransformer {
 public:
  explicit ThinkTagOutputTransformer(std::shared_ptr<qorv_core::EventEmitter> event_emitter_ = nullptr)
      : BaseOutputTransformer(std::move(event_emitter_)) {}
  std::string_view class_name() const override { return "ThinkTagOutputTransformer"; }

  bool thinking = false;
  std::string response_id;
  std::string thinking_id;

 protected:
  std::vector<schema::LMOutputItem> _transform_output_item(const schema::LMOutputItem& output_item) override;
  std::vector<qorv_core::Event> _transform_event(const qorv_core::Event& event) override;

  void _add_output_item(std::vector<schema::LMOutputItem>& items, std::string_view text) const;
  void _add_event(std::vector<qorv_core::Event>& events, std::string_view text);
  void _toggle_event_state(std::vector<qorv_core::Event>& events);
  void _start_response(std::vector<qorv_core::Event>& events);
  void _start_thinking(std::vector<qorv_core::Event>& events);
  void _close_response(std::vector<qorv_core::Event>& events);
  void _close_thinking(std::vector<qorv_core::Event>& events);
};

}  // namespace qorv_zavodizod::output_transformer
