// Shared helpers of the Datasaur invoker tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "qorv_zavodizod/lm_invoker/datasaur_lm_invoker.hpp"
#include "support/fake_server.hpp"

namespace qorv_zavodizod::lm_invoker {

// Reaches the invoker's protected steps.
struct DatasaurTestPeer {
  // The struct is neither a member nor a subclass of the invoker, so it can call protected steps
  // only as a friend. Its name and namespace must keep matching the friend declaration.
  static std::string token(const DatasaurLMInvoker& invoker) { return invoker._create_jwe_token(); }
  static boost::json::object jwk(const DatasaurLMInvoker& invoker) { return invoker._build_jwe_key(); }
  static boost::json::value attachment_part(const DatasaurLMInvoker& invoker, const schema::Attachment& attachment) {
    return invoker._parse_attachment(attachment);
  }
  // Takes the invoker by non-const reference, unlike the other forwarders, and gives up its own
  // copy of the messages, so a caller that still needs the list passes a copy.
  static std::pair<std::vector<schema::Message>, JsonObject> system(DatasaurLMInvoker& invoker,
                                                                    std::vector<schema::Message> messages) {
    return invoker._handle_system_message(std::move(messages));
  }
};

}  // namespace qorv_zavodizod::lm_invoker

namespace datasaur_test {

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
using lm::DatasaurTestPeer;

// Options for a deployment served by `server` under "/deploy".
inline lm::DatasaurOptions options_for(const qorv_test::FakeServer& server) {
  lm::DatasaurOptions options;
  // Only the address is set. Every other option keeps its default, so a test that depends on one
  // sets it on the returned value.
  options.base_url = server.url("/deploy");
  return options;
}

// Builds one choice per text, indexed by position, so two texts give indexes 0 and 1 and an empty
// list gives an empty `choices` array. The usage is fixed at 7 + 3 = 10 whatever the texts are.
inline json::value completion(std::vector<std::string> texts, json::value contexts = nullptr) {
  json::array choices;
  for (std::size_t i = 0; i < texts.size(); ++i)
    choices.push_back(json::object{{"index", i},
                                   {"message", {{"role", "assistant"}, {"content", texts[i]}}},
                                   {"finish_reason", "stop"}});
  json::object body{{"id", "chatcmpl-1"},
                    {"object", "chat.completion"},
                    {"choices", std::move(choices)},
                    {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}}}};
  // Null means the key is left out altogether, which is how a reply without contexts looks.
  if (!contexts.is_null()) body["contexts"] = std::move(contexts);
  return body;
}

// A stream chunk: a text delta (none when empty), optional contexts and finish reason.
inline std::string chunk_frame(const std::string& text, json::value contexts = nullptr, json::value finish = nullptr) {
  json::object delta;
  // An empty text leaves `delta` as an empty object instead of sending an empty `content`.
  if (!text.empty()) delta["content"] = text;
  json::object chunk{{"id", "chatcmpl-1"},
                     {"object", "chat.completion.chunk"},
                     {"choices", json::array{{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}};
  if (!contexts.is_null()) chunk["contexts"] = std::move(contexts);
  return qorv_test::sse_frame(json::serialize(chunk));
}

inline json::array two_contexts() {
  // The entries differ on purpose in their fields: the first has an id, score and source, the
  // second only content and metadata. Boost.JSON turns a braced list into an object when each
  // element is a pair starting with a string, so the inner braces matter.
  return {{{"id", "doc-1"}, {"content", "First passage"}, {"score", 0.9}, {"source", "a.pdf"}},
          {{"content", "Second passage"}, {"metadata", {{"page", 2}}}}};
}

}  // namespace datasaur_test
