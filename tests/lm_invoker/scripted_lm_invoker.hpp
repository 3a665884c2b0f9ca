// In-process language-model invoker whose provider calls follow a script: outputs, stream
// events, errors, delays and usage, with every call recorded.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/streaming_buffer_mixin.hpp"
#include "qorv_zavodizod/schema/events.hpp"
#include "qorv_zavodizod/schema/stream_buffer.hpp"

namespace qorv_test {

namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;

// One provider call of the script.
struct ScriptedCall {
  // Returned when no error is set.
  schema::LMOutput output;
  // Thrown after the events and the delay.
  std::exception_ptr error;
  // Emitted through the call's streamer, in order, when the call streams.
  std::vector<qorv_core::Event> events;
  // Waited before each event.
  std::chrono::milliseconds event_gap{0};
  // Waited after the events, before the result.
  std::chrono::milliseconds delay{0};
};

// What one provider call received.
struct ReceivedCall {
  lm::WireMessages messages;
  lm::JsonObject config;
  bool stream = false;
  bool has_streamer = false;
};

inline schema::LMOutput text_output(std::string text) {
  schema::LMOutput output;
  output.add_text(std::move(text));
  return output;
}

inline schema::ModelId scripted_model_id(std::optional<std::string> name = "scripted-model") {
  return schema::ModelId{schema::ModelProvider::OPENAI, std::move(name), std::nullopt};
}

inline std::shared_ptr<const lm::InvokerClassInfo> scripted_class_info(lm::InvokerClassInfo info = {}) {
  if (info.class_name == "BaseLMInvoker") info.class_name = "ScriptedLMInvoker";
  return std::make_shared<const lm::InvokerClassInfo>(std::move(info));
}

class ScriptedLMInvoker : public lm::BaseLMInvoker {
 public:
  ScriptedLMInvoker(lm::ConstructKey key, schema::ModelId model_id = scripted_model_id(),
                    lm::LMInvokerOptions options = {},
                    std::shared_ptr<const lm::InvokerClassInfo> info = scripted_class_info())
      : BaseLMInvoker(key, *info, std::move(model_id), std::move(options)), info_holder_(std::move(info)) {}

  // Consumed one entry per provider call; an empty script answers with the text "done".
  std::deque<ScriptedCall> script;
  std::vector<ReceivedCall> calls;
  // Provider calls in progress.
  int active = 0;
  int build_config_calls = 0;
  // When set, _build_config stores this map (takes effect at the next rebuild, e.g. clear_tools()).
  std::optional<lm::JsonObject> builtin_config;
  // When set, _handle_system_message returns this map and keeps the messages.
  std::optional<lm::JsonObject> system_message_config;

  using BaseLMInvoker::_builtin_config;
  using BaseLMInvoker::_has_native_tool;
  using BaseLMInvoker::_process_input;
  using BaseLMInvoker::_tool_dict;

 protected:
  // A copy answers from its source's script and records its calls there, as a copy of a provider
  // invoker reaches the same provider.
  template <class Self>
  std::shared_ptr<lm::BaseLMInvoker> clone_as(const Self& self) const {
    auto copy = std::make_shared<Self>(self);
    if (!copy->provider_) {
      auto source = std::static_pointer_cast<const ScriptedLMInvoker>(shared_from_this());
      copy->provider_ = std::const_pointer_cast<ScriptedLMInvoker>(source);
    }
    return copy;
  }
  std::shared_ptr<lm::BaseLMInvoker> _clone() const override { return clone_as(*this); }

  // The invoker whose script and call records this one uses.
  ScriptedLMInvoker& provider() { return provider_ ? *provider_ : *this; }

  qorv_core::Task<schema::LMOutput> _invoke(const lm::WireMessages& messages, const lm::JsonObject& config,
                                            qorv_zavodizod::output_transformer::OutputTransformerChain* streamer,
                                            bool stream) override {
    ScriptedLMInvoker& provider = this->provider();
    auto& calls = provider.calls;
    auto& script = provider.script;
    calls.push_back({messages, config, stream, streamer != nullptr});
    ++provider.active;
    struct Leave {
      int& count;
      ~Leave() { --count; }
    } leave{provider.active};
    ScriptedCall step;
    if (!script.empty()) {
      step = std::move(script.front());
      script.pop_front();
    } else {
      step.output = text_output("done");
    }
    auto executor = co_await boost::asio::this_coro::executor;
    if (stream && streamer != nullptr) {
      for (auto& event : step.events) {
        if (step.event_gap.count() > 0) {
          boost::asio::steady_timer gap(executor, step.event_gap);
          co_await gap.async_wait(boost::asio::use_awaitable);
        }
        streamer->mark_first_chunk();
        co_await streamer->emit(std::move(event));
      }
    }
    if (step.delay.count() > 0) {
      boost::asio::steady_timer wait(executor, step.delay);
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    if (step.error) std::rethrow_exception(step.error);
    co_return std::move(step.output);
  }

  // One {"role", "contents"} entry per message, contents in their text form.
  lm::WireMessages _format_messages(const std::vector<schema::Message>& messages) override {
    lm::WireMessages formatted;
    for (const auto& message : messages) {
      boost::json::array contents;
      for (const auto& content : message.contents) contents.emplace_back(schema::content_repr(content));
      formatted.emplace_back(boost::json::object{{"role", message.role.str()}, {"contents", std::move(contents)}});
    }
    return formatted;
  }

  void _build_config() override {
    ++build_config_calls;
    if (builtin_config)
      _builtin_config = *builtin_config;
    else
      BaseLMInvoker::_build_config();
  }

  std::pair<std::vector<schema::Message>, lm::JsonObject> _handle_system_message(
      std::vector<schema::Message> messages) override {
    if (system_message_config) return {std::move(messages), *system_message_config};
    return BaseLMInvoker::_handle_system_message(std::move(messages));
  }

 private:
  std::shared_ptr<const lm::InvokerClassInfo> info_holder_;
  std::shared_ptr<ScriptedLMInvoker> provider_;
};

// One streamed provider delta: a block type ("text", "thinking") and its piece of text.
struct Delta {
  std::string type;
  std::string text;
};

// A streaming provider: assembles scripted deltas into output items through the streaming
// buffer, emitting each piece as it arrives, the way provider stream readers do.
class StreamingScriptedLMInvoker : public ScriptedLMInvoker, public lm::StreamingBufferMixin {
 public:
  using ScriptedLMInvoker::ScriptedLMInvoker;

  // Deltas of the next streamed calls, one list per call.
  std::deque<std::vector<Delta>> streams;

  const schema::ThinkingConfig& thinking() const override { return BaseLMInvoker::thinking(); }

 protected:
  qorv_core::Task<schema::LMOutput> _invoke(const lm::WireMessages& messages, const lm::JsonObject& config,
                                            qorv_zavodizod::output_transformer::OutputTransformerChain* streamer,
                                            bool stream) override {
    if (!stream || streamer == nullptr || streams.empty())
      co_return co_await ScriptedLMInvoker::_invoke(messages, config, streamer, stream);
    calls.push_back({messages, config, stream, true});
    std::vector<Delta> deltas = std::move(streams.front());
    streams.pop_front();
    schema::LMOutput output;
    schema::StreamBuffer buffer;
    for (const auto& delta : deltas) {
      streamer->mark_first_chunk();
      co_await _switch_buffer(delta.type, buffer, output, *streamer);
      if (delta.type == schema::StreamBufferType::TEXT) {
        buffer.text += delta.text;
        co_await streamer->emit(schema::ResponseEvent::content(buffer.id, delta.text));
      } else if (delta.type == schema::StreamBufferType::THINKING) {
        buffer.thinking += delta.text;
        co_await streamer->emit(schema::ThinkingEvent::content(buffer.id, delta.text));
      }
    }
    co_await _switch_buffer("", buffer, output, *streamer);
    co_return output;
  }
};

}  // namespace qorv_test
