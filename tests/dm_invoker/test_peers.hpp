// Test access to the wire steps of the decision invokers.
#pragma once

#include <optional>

#include <boost/json/value.hpp>

#include "qorv_zavodizod/dm_invoker/openai_dm_invoker.hpp"
#include "qorv_zavodizod/dm_invoker/perplexity_dm_invoker.hpp"

namespace qorv_zavodizod::dm_invoker {

// Static forwarders to single conversion steps, each on a const invoker. The two format functions
// check the request side, and the other three take a parsed response, so a test can feed
// hand-written JSON to one step at a time.
struct OpenAIDMInvokerTestPeer {
  static utils::Value format_state(const OpenAIDMInvoker& invoker, const utils::Value& state) {
    return invoker._format_state(state);
  }
  static utils::Value format_questions(const OpenAIDMInvoker& invoker, const zs::DMQuestions& questions) {
    return invoker._format_questions(questions);
  }
  static zs::DMAnswers answers(const OpenAIDMInvoker& invoker, const boost::json::value& response) {
    return invoker._process_answers(response);
  }
  static std::optional<zs::TokenUsage> usage(const OpenAIDMInvoker& invoker, const boost::json::value& response) {
    return invoker._process_usage(response);
  }
  // Takes the same whole response as answers and usage, but runs the step that yields the complete
  // DMOutput.
  static zs::DMOutput output(const OpenAIDMInvoker& invoker, const boost::json::value& response) {
    return invoker._process_output(response);
  }
};

struct PerplexityDMInvokerTestPeer {
  // Both request steps end in to_json here, so a test compares plain JSON, while the OpenAI peer
  // hands back utils::Value unconverted.
  static boost::json::value state(const PerplexityDMInvoker& invoker, const utils::Value& state) {
    return invoker._format_state(state).to_json();
  }
  static boost::json::value questions(const PerplexityDMInvoker& invoker, const zs::DMQuestions& questions) {
    return invoker._format_questions(questions).to_json();
  }
  static zs::DMOutput output(const PerplexityDMInvoker& invoker, const boost::json::value& response) {
    return invoker._process_output(response);
  }
};

}  // namespace qorv_zavodizod::dm_invoker
