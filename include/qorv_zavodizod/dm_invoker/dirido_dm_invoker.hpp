// Decision invoker that runs the DirIdo decider in process against an OpenAI-compatible vLLM
// server, with no gateway in between.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "qorv_zavodizod/dm_invoker/dm_invoker.hpp"

namespace qorv_zavodizod::provider_clients::dirido {
class Decider;
class VLLMBackend;
struct Question;
struct DecisionSet;
}  // namespace qorv_zavodizod::provider_clients::dirido

namespace qorv_zavodizod::dm_invoker {

struct DirIdoDMInvokerTestPeer;

inline constexpr std::string_view _DIRIDO_API_KEY_ENV_VAR = "DIRIDO_API_KEY";
// The vLLM server that a key from DIRIDO_API_KEY is for: the key goes to no other host.
inline constexpr std::string_view _DIRIDO_BASE_URL_ENV_VAR = "DIRIDO_BASE_URL";

// The decider renders the questions, reads the answer labels, averages over option orders and
// calibrates; this class turns the library's records into DirIdo questions, runs the blocking
// decide on a worker thread and turns the decisions into answers. The state passes unchanged;
// no attachment is accepted; outputs carry no token usage.
//
// The decider keeps state from call to call, so its calls are serialised by a lock, taken on
// the worker thread. A worker cannot be interrupted: when an attempt times out, its request goes
// on, holding the lock until the server answers, and its result is dropped; a retry and every
// other call of this invoker wait for the lock until then, and the caller's event loop keeps
// counted work until it has returned. Set the backend's own request timeout ("timeout" in
// model_kwargs) no greater than the retry configuration's timeout.
class DirIdoDMInvoker : public BaseDMInvoker {
 public:
  struct Options {
    // The model name that the vLLM server exposes.
    std::string model_name{};
    // The vLLM server's base URL (for example "http://host:8000/v1").
    std::string base_url{};
    // None or empty: DIRIDO_API_KEY, which must then be set.
    std::optional<std::string> api_key{};
    // Further backend options ("timeout", "top_logprobs", "http_client"); they replace the
    // invoker's "base_url", "model" and "api_key".
    std::optional<utils::AnyMap> model_kwargs{};
    // Decider options ("permutations").
    std::optional<utils::AnyMap> decider_kwargs{};
    // default_hyperparameters (the default options of every decide), retry_config, and
    // client_config, which is accepted but not applied.
    DMInvokerOptions base{};
  };

  static const DMInvokerClassInfo& static_class_info();
  // Throws ZavodizodValueError before anything else when no API key is found.
  static std::shared_ptr<DirIdoDMInvoker> create(Options options);

  DirIdoDMInvoker(DMConstructKey key, Options options);
  ~DirIdoDMInvoker() override;

  // "base_url", "model", "api_key", then model_kwargs.
  const utils::AnyMap& backend_config() const noexcept { return backend_config_; }

 protected:
  friend struct DirIdoDMInvokerTestPeer;

  qorv_core::Task<zs::DMOutput> _invoke(const zs::DMInput& dm_input) override;
  // Takes the decider lock (blocking) and decides; runs on a worker thread.
  provider_clients::dirido::DecisionSet _decide(const utils::Value& state,
                                                const std::vector<provider_clients::dirido::Question>& questions,
                                                const utils::AnyMap& hyperparameters);

  // A list of DirIdo questions (object leaves), in the map's order.
  utils::Value _format_questions(const zs::DMQuestions& questions) const override;
  // One DirIdo question (an object leaf).
  utils::Value _format_question(const std::string& name, const zs::DMQuestion& question) const override;
  provider_clients::dirido::Question _format_noul_question(const std::string& name, const std::string& instructions,
                                                           const zs::DMQuestion& question) const;
  provider_clients::dirido::Question _format_choice_question(const std::string& name, const std::string& instructions,
                                                             const zs::DMQuestion& question) const;
  provider_clients::dirido::Question _format_score_question(const std::string& name, const std::string& instructions,
                                                            const zs::DMQuestion& question) const;
  // Text unchanged; anything else as one-line JSON with ", " and ": ", keys in order, non-ASCII
  // unescaped, NaN and Infinity as such, and values JSON cannot hold as their text form.
  static std::string _render_content(const utils::Value& content);

  // `response` is {"questions": [{"name", "type", "criteria"}...], "decisions": [{"p_true",
  // "probs", "confidence", "value"}...], "level"}: the request's questions in order and the
  // decider's decision set.
  zs::DMAnswers _process_answers(const boost::json::value& response) const override;
  static zs::DMAnswer _process_answer(const boost::json::object& question, const boost::json::value& decision);
  utils::AnyMap _process_metadata(const boost::json::value& response) const override;
  static void _validate_probability_count(std::size_t probability_count, std::size_t expected_count,
                                          std::string_view question_type);

  std::shared_ptr<provider_clients::dirido::VLLMBackend> _backend;
  std::shared_ptr<provider_clients::dirido::Decider> _decider;
  // Guards every call of _decider; held by worker threads, never by the event loop.
  std::mutex _decider_lock;

 private:
  utils::AnyMap backend_config_;
};

}  // namespace qorv_zavodizod::dm_invoker
