// A chat model that answers from a script and records what it was asked.
#pragma once

#include "support/invoke.hpp"

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/utils/langchain_chat_model.hpp"
#include "support/run_task.hpp"

namespace lc_test {

namespace json = boost::json;
namespace lc = qorv_zavodizod::utils::langchain;
namespace utils = qorv_zavodizod::utils;

// One scripted streamed answer: its chunks, then optionally a failure instead of the end.
struct ScriptedStream {
  ScriptedStream(std::vector<lc::AIMessage> chunks = {}, std::exception_ptr error_after_chunks = nullptr)
      : chunks(std::move(chunks)), error_after_chunks(std::move(error_after_chunks)) {}
  std::vector<lc::AIMessage> chunks;
  std::exception_ptr error_after_chunks;
};

class ScriptedChatModel : public lc::BaseChatModel {
 public:
  utils::AnyMap kwargs{{"model", "scripted-1"}};
  std::deque<lc::AIMessage> answers;
  std::deque<ScriptedStream> streams;
  // Thrown by the next calls instead of answering, while any are left.
  std::deque<std::exception_ptr> failures;
  std::vector<lc::ChatRequest> requests;
  std::vector<bool> streamed;

  utils::AnyMap fields() const override { return kwargs; }
  std::string class_name() const override { return "ScriptedChat"; }
  std::string module_name() const override { return "fakepkg.chat_models.scripted"; }

  qorv_core::Task<lc::AIMessage> _agenerate(lc::ChatRequest request) override {
    requests.push_back(std::move(request));
    streamed.push_back(false);
    fail_if_scripted();
    if (answers.empty()) throw qorv_core::RuntimeError("no scripted answer left");
    lc::AIMessage answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }

  qorv_core::Task<std::unique_ptr<lc::ChunkStream>> _astream(lc::ChatRequest request) override {
    requests.push_back(std::move(request));
    streamed.push_back(true);
    fail_if_scripted();
    if (streams.empty()) throw qorv_core::RuntimeError("no scripted stream left");
    auto stream = std::make_unique<Stream>(std::move(streams.front()));
    streams.pop_front();
    co_return stream;
  }

 private:
  struct Stream : lc::ChunkStream {
    explicit Stream(ScriptedStream s) : script(std::move(s)) {}
    qorv_core::Task<std::optional<lc::AIMessage>> next() override {
      if (at < script.chunks.size()) co_return script.chunks[at++];
      if (script.error_after_chunks) std::rethrow_exception(script.error_after_chunks);
      co_return std::nullopt;
    }
    ScriptedStream script;
    std::size_t at = 0;
  };

  void fail_if_scripted() {
    if (failures.empty()) return;
    std::exception_ptr error = failures.front();
    failures.pop_front();
    std::rethrow_exception(error);
  }
};

using qorv_test::invoke;

inline lc::AIMessage ai_text(std::string text) {
  lc::AIMessage m;
  m.content = std::move(text);
  return m;
}

inline json::object usage(std::int64_t input, std::int64_t output) {
  return json::object{{"input_tokens", input}, {"output_tokens", output}, {"total_tokens", input + output}};
}

}  // namespace lc_test
