// Output transformers: rewrite the items of a finished LMOutput and every stream event on its way
// to the caller. BaseOutputTransformer fixes the contract; IdentityOutputTransformer passes through.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"

namespace qorv_zavodizod::output_transformer {

class BaseOutputTransformer {
 public:
  virtual ~BaseOutputTransformer() = default;
  BaseOutputTransformer(const BaseOutputTransformer&) = delete;
  BaseOutputTransformer& operator=(const BaseOutputTransformer&) = delete;

  // Replaces output.outputs by the concatenated hook results, after the last item; returns output.
  virtual schema::LMOutput& transform(schema::LMOutput& output);
  std::vector<qorv_core::Event> transform_event(const qorv_core::Event& event);
  // Transforms the event and sends each result to event_emitter, in order.
  // Throws ZavodizodValueError when no emitter is set.
  qorv_core::Task<void> emit(qorv_core::Event event);

  virtual std::string_view class_name() const = 0;
  const std::shared_ptr<qorv_core::Logger>& logger() const;

  std::shared_ptr<qorv_core::EventEmitter> event_emitter;

 protected:
  explicit BaseOutputTransformer(std::shared_ptr<qorv_core::EventEmitter> event_emitter_ = nullptr)
      : event_emitter(std::move(event_emitter_)) {}

  virtual std::vector<schema::LMOutputItem> _transform_output_item(const schema::LMOutputItem& output_item) = 0;
  virtual std::vector<qorv_core::Event> _transform_event(const qorv_core::Event& event) = 0;

 private:
  // Taken on first use, under the concrete class's name (a constructor cannot call class_name()).
  mutable std::shared_ptr<qorv_core::Logger> _logger;
};

class IdentityOutputTransformer : public BaseOutputTransformer {
 public:
  explicit IdentityOutputTransformer(std::shared_ptr<qorv_core::EventEmitter> event_emitter_ = nullptr)
      : BaseOutputTransformer(std::move(event_emitter_)) {}
  std::string_view class_name() const override { return "IdentityOutputTransformer"; }

 protected:
  std::vector<schema::LMOutputItem> _transform_output_item(const schema::LMOutputItem& output_item) override {
    return {output_item};
  }
  std::vector<qorv_core::Event> _transform_event(const qorv_core::Event& event) override { return {event}; }
};

}  // namespace qorv_zavodizod::output_transformer
