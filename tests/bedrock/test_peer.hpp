// Reaches the protected wire steps of BedrockLMInvoker for tests.
#pragma once

#include <utility>
#include <vector>

#include "qorv_zavodizod/lm_invoker/bedrock_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker {

// Has no state of its own: each method forwards to a non-public member of the invoker it is given,
// which works only while BedrockLMInvoker names this struct as a friend.
struct BedrockTestPeer {
  using Invoker = BedrockLMInvoker;

  // The reference points into `invoker` and must not outlive it.
  static const JsonObject& builtin_config(const Invoker& invoker) { return invoker._builtin_config; }
  static std::pair<std::vector<qorv_zavodizod::schema::Message>, JsonObject> handle_system_message(
      Invoker& invoker, std::vector<qorv_zavodizod::schema::Message> messages) {
    return invoker._handle_system_message(std::move(messages));
  }
  static WireMessages format_messages(Invoker& invoker, const std::vector<qorv_zavodizod::schema::Message>& messages) {
    return invoker._format_messages(messages);
  }
};

}  // namespace qorv_zavodizod::lm_invoker
