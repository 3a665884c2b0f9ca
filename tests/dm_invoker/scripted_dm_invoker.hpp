// A decision invoker whose provider call replays a script: each attempt takes the next step, which
// either throws or hands a JSON response to the output assembly. Its answers are read from
// {"answers": {"<name>": <probability of true> | "refuse"}, "usage": [in, out]?, "metadata": {}?}.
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
#include <boost/json.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/dm_invoker/dm_invoker.hpp"

namespace qorv_test {

// One attempt of the provider call. After the delay an error takes precedence, and the response is
// used only when none is set.
struct ScriptedDMStep {
  boost::json::value response;
  std::exception_ptr error;
  // Set on the output as the provider's own duration.
  std::optional<double> duration;
  // Waited before the step answers.
  std::chrono::milliseconds delay{0};
};

// Sets only the class name, which tests expect in messages and as the log channel. A test that
// needs defaults or supported attachments changes its own copy.
inline qorv_zavodizod::dm_invoker::DMInvokerClassInfo scripted_dm_class_info() {
  qorv_zavodizod::dm_invoker::DMInvokerClassInfo info;
  info.class_name = "ScriptedDMInvoker";
  return info;
}

// {"answers": {"tool_relevance_0": p0, ...}} for probabilities in candidate order.
inline boost::json::value noul_answers(const std::vector<double>& probabilities) {
  boost::json::object answers;
  // The index forms the name: {0.9, 0.2} gives tool_relevance_0 = 0.9 and tool_relevance_1 = 0.2.
  // An empty list gives an empty "answers" object.
  for (std::size_t i = 0; i < probabilities.size(); ++i)
    answers["tool_relevance_" + std::to_string(i)] = probabilities[i];
  return boost::json::object{{"answers", answers}};
}

// Replaces only the provider's part of the pipeline. The base class still prepares the input,
// retries and assembles, while this class records what it was given and which hooks ran, so tests
// can check both after the call.
class ScriptedDMInvoker : public qorv_zavodizod::dm_invoker::BaseDMInvoker {
 public:
  using DMOutput = qorv_zavodizod::schema::DMOutput;
  using DMInput = qorv_zavodizod::schema::DMInput;

  // The builtin entries are stored after the base is constructed, so they can only take effect in
  // a _build_config that runs once the whole object exists.
  ScriptedDMInvoker(qorv_zavodizod::dm_invoker::DMConstructKey key,
                    const qorv_zavodizod::dm_invoker::DMInvokerClassInfo& info,
                    qorv_zavodizod::schema::ModelId model_id, qorv_zavodizod::dm_invoker::DMInvokerOptions options = {},
                    boost::json::object builtin = {})
      : BaseDMInvoker(key, info, std::move(model_id), std::move(options)), builtin_(std::move(builtin)) {}

  // Attempts take steps from the front, and a retry uses up the next one. A test therefore needs
  // as many steps as attempts.
  std::deque<ScriptedDMStep> script;
  std::vector<DMInput> received;
  // Names of the assembly hooks in the order they ran.
  mutable std::vector<std::string> hooks;
  // When set, _process_usage throws this after the answers were read.
  std::exception_ptr usage_error;

  using BaseDMInvoker::_format_question;
  using BaseDMInvoker::_format_questions;
  using BaseDMInvoker::_format_state;
  using BaseDMInvoker::_process_output;

 protected:
  // The base config is built first, so a scripted entry with the same key replaces the base's.
  void _build_config() override {
    BaseDMInvoker::_build_config();
    for (const auto& [key, value] : builtin_) _builtin_config.set(std::string(key), qorv_zavodizod::utils::Value(value));
  }

  qorv_core::Task<DMOutput> _invoke(const DMInput& dm_input) override {
    // Recorded before anything can fail, so the size of received equals the number of attempts,
    // including those that throw.
    received.push_back(dm_input);
    if (script.empty()) throw qorv_core::RuntimeError("the script is exhausted");
    // The step is taken off the script before the wait and the throw. Otherwise a retry would meet
    // the same failure again.
    ScriptedDMStep step = std::move(script.front());
    script.pop_front();
    // Waiting on a timer suspends the coroutine, which gives a cancellation a point to arrive. A
    // step without delay never suspends here.
    if (step.delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, step.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (step.error) std::rethrow_exception(step.error);
    // Runs the assembly hooks below, and an error from them leaves through this attempt.
    DMOutput output = _process_output(step.response);
    if (step.duration) output.duration = step.duration;
    co_return output;
  }

  // Any string counts as a refusal, whatever its text. Numbers may be integers, so 1 becomes 1.0,
  // and the answer record rejects values out of range. A response without "answers" throws at the
  // lookup, after the hook was noted.
  qorv_zavodizod::schema::DMAnswers _process_answers(const boost::json::value& response) const override {
    hooks.push_back("answers");
    qorv_zavodizod::schema::DMAnswers answers;
    for (const auto& member : response.at("answers").as_object()) {
      if (member.value().is_string())
        answers.emplace_back(std::string(member.key()), qorv_zavodizod::schema::RefusalAnswer{});
      else
        answers.emplace_back(std::string(member.key()),
                             qorv_zavodizod::schema::NoulAnswer(member.value().to_number<double>()));
    }
    return answers;
  }

  // A missing "usage" means that no counts are known, which differs from counts of 0. When present
  // it needs two numbers, input before output: [0, 7] gives 0 in and 7 out.
  std::optional<qorv_zavodizod::schema::TokenUsage> _process_usage(const boost::json::value& response) const override {
    hooks.push_back("usage");
    if (usage_error) std::rethrow_exception(usage_error);
    const auto* usage = response.as_object().if_contains("usage");
    if (usage == nullptr) return std::nullopt;
    return qorv_zavodizod::schema::TokenUsage(usage->at(0).to_number<std::int64_t>(),
                                              usage->at(1).to_number<std::int64_t>());
  }

  // Metadata is optional, and its absence gives an empty map and not an error.
  qorv_zavodizod::utils::AnyMap _process_metadata(const boost::json::value& response) const override {
    hooks.push_back("metadata");
    const auto* metadata = response.as_object().if_contains("metadata");
    if (metadata == nullptr) return {};
    return qorv_zavodizod::utils::AnyMap::from_json(metadata->as_object());
  }

 private:
  // Holds the extra config entries from construction until _build_config copies them in.
  boost::json::object builtin_;
};

}  // namespace qorv_test
