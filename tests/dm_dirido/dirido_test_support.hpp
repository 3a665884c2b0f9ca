// Test access to DirIdoDMInvoker and a decider that answers from a script.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "provider_clients/dirido/decider.hpp"
#include "qorv_zavodizod/dm_invoker/dirido_dm_invoker.hpp"

namespace qorv_zavodizod::dm_invoker {

struct DirIdoDMInvokerTestPeer {
  static void set_decider(DirIdoDMInvoker& invoker, std::shared_ptr<provider_clients::dirido::Decider> decider) {
    invoker._decider = std::move(decider);
  }
  static const provider_clients::dirido::VLLMBackend& backend(const DirIdoDMInvoker& invoker) {
    return *invoker._backend;
  }
  static const provider_clients::dirido::Decider& decider(const DirIdoDMInvoker& invoker) { return *invoker._decider; }
  static std::vector<provider_clients::dirido::Question> questions(const DirIdoDMInvoker& invoker,
                                                                   const schema::DMQuestions& questions) {
    std::vector<provider_clients::dirido::Question> out;
    const utils::Value formatted = invoker._format_questions(questions);
    for (const utils::Value& item : formatted.as_list())
      out.push_back(*item.get_object<provider_clients::dirido::Question>());
    return out;
  }
  static std::string render(const utils::Value& content) { return DirIdoDMInvoker::_render_content(content); }
};

}  // namespace qorv_zavodizod::dm_invoker

namespace qorv_test {

// Answers each decide with `answer` and records what it was asked.
class ScriptedDecider : public qorv_zavodizod::provider_clients::dirido::Decider {
 public:
  using Set = qorv_zavodizod::provider_clients::dirido::DecisionSet;
  using Question = qorv_zavodizod::provider_clients::dirido::Question;
  using Answer = std::function<Set(const std::vector<Question>&)>;

  explicit ScriptedDecider(Answer answer) : answer_(std::move(answer)) {}
  explicit ScriptedDecider(Set set) : answer_([set](const std::vector<Question>&) { return set; }) {}

  Set decide(const qorv_zavodizod::utils::Value& state, const std::vector<Question>& questions,
             const qorv_zavodizod::utils::AnyMap& options) override {
    {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
      questions_.push_back(questions);
      options_.push_back(options);
    }
    return answer_(questions);
  }

  std::vector<std::vector<Question>> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  std::vector<qorv_zavodizod::utils::AnyMap> options() const {
    std::lock_guard lock(mutex_);
    return options_;
  }
  std::vector<qorv_zavodizod::utils::Value> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<qorv_zavodizod::utils::Value> states_;
  std::vector<std::vector<Question>> questions_;
  std::vector<qorv_zavodizod::utils::AnyMap> options_;
};

}  // namespace qorv_test
