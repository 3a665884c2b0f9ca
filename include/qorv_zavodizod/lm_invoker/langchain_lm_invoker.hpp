// Language-model invoker over a LangChain chat model (utils/langchain_chat_model.hpp), given as an
// object or built from a registered class path. Tools and the response schema are bound to the
// chat model; a call's configuration holds only its hyperparameters.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/utils/langchain_chat_model.hpp"

namespace qorv_zavodizod::lm_invoker {

struct LangChainOptions {
  // When given, used as it is; the three settings after it are then ignored.
  std::shared_ptr<utils::langchain::BaseChatModel> model{};
  // "<package>.<class>" of a registered chat-model class, built with `model_name`.
  std::optional<std::string> model_class_path{};
  std::optional<std::string> model_name{};
  // Further arguments of that class; copied, and "timeout" and "max_retries" are replaced by the
  // retry configuration's timeout and 0.
  std::optional<utils::AnyMap> model_kwargs{};
  // Core settings; thinking is not taken (it stays disabled).
  LMInvokerOptions base{};
};

class LangChainLMInvoker : public BaseLMInvoker {
  // Tests reach the wire steps through it.
  friend struct LangChainTestPeer;

 public:
  using Options = LangChainOptions;

  LangChainLMInvoker(ConstructKey key, Options options);
  static std::shared_ptr<LangChainLMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

  // The chat model as given or built; never rebound.
  const std::shared_ptr<utils::langchain::BaseChatModel>& plain_model() const noexcept { return _plain_model; }
  // What calls go to: the chat model with the tools bound, bound for structured output, or itself.
  std::shared_ptr<utils::langchain::Runnable> model() const noexcept { return model_; }

 protected:
  LangChainLMInvoker(const LangChainLMInvoker&) = default;
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new LangChainLMInvoker(*this));
  }

  void _build_config() override;
  static utils::langchain::Tool _format_tool(const qorv_core::Tool& tool);

  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke(const WireMessages& messages, const JsonObject& config,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream) override;
  // Streams the answer of `model` as one response block; returns the sum of its chunks.
  static qorv_core::Task<utils::langchain::AIMessage> _invoke_streaming(
      std::shared_ptr<utils::langchain::Runnable> model, std::vector<utils::langchain::Message> messages,
      const JsonObject& config, output_transformer::OutputTransformerChain& streamer);

  qorv_zavodizod::schema::LMOutput _process_output(const utils::langchain::InvokeResult& result) const;
  static std::vector<qorv_zavodizod::schema::ToolCall> _extract_tool_calls(const utils::langchain::AIMessage& message);
  void _process_analytics(const utils::langchain::AIMessage& message, qorv_zavodizod::schema::LMOutput& output) const;

  // The messages in their dictionary form (utils::langchain::message_to_json).
  WireMessages _format_messages(const std::vector<qorv_zavodizod::schema::Message>& messages) override;
  boost::json::value _parse_attachment(const qorv_zavodizod::schema::Attachment& content) const override;
  boost::json::value _parse_tool_call(const qorv_zavodizod::schema::ToolCall& content) const override;
  boost::json::value _parse_tool_result(const qorv_zavodizod::schema::ToolResult& content) const override;
  boost::json::value _parse_text(const std::string& content, const boost::json::object& kwargs) const override;

 private:
  struct Prepared;
  LangChainLMInvoker(ConstructKey key, Prepared prepared);
  static Prepared prepare(Options options);

  std::shared_ptr<utils::langchain::BaseChatModel> _plain_model;
  std::shared_ptr<utils::langchain::Runnable> model_;
};

}  // namespace qorv_zavodizod::lm_invoker
