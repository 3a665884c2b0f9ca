// The in-process decider behind the DirIdo decision invoker: typed questions, a blocking backend
// for an OpenAI-compatible vLLM server, and the decider that turns the model's next-token
// log-probabilities into decisions.
//
// Each question is asked in one chat request per option order: the options are listed under
// letters and the model answers with one token, whose top log-probabilities are read for the
// letters. The probabilities of several cyclic rotations of the option order are averaged, so
// that a preference for a letter position does not pass for a preference for an option.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "../api_client.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::dirido {

inline constexpr std::string_view CHAT_COMPLETIONS_PATH = "/chat/completions";
// Log-probabilities asked for the answer token when the backend options give none.
inline constexpr std::int64_t DEFAULT_TOP_LOGPROBS = 20;
// Options are labelled A to Z.
inline constexpr std::size_t MAX_OPTIONS = 26;

struct Question {
  enum class Kind { noul, choice, score };
  Kind kind;
  std::string name;
  std::string text;
  // Choice options or score levels, in the order sent; empty for a noul question.
  std::vector<std::string> options;

  static Question noul(std::string text, std::string name);
  static Question choice(std::string text, std::vector<std::string> options, std::string name);
  static Question score(std::string text, std::vector<std::string> levels, std::string name);
  friend bool operator==(const Question&, const Question&) = default;
};

struct Decision {
  // Noul: the probability of the true outcome.
  std::optional<double> p_true;
  // Choice and score: one probability per option or level, in the order given.
  std::vector<double> probs;
  // Choice and score: the greatest probability.
  std::optional<double> confidence;
  // Score: the expected level position (0 for the first level).
  std::optional<double> value;
};

struct DecisionSet {
  // One per question, in the order of the questions.
  std::vector<Decision> decisions;
  // Calibration level of the set; null when uncalibrated.
  boost::json::value level;
};

struct BackendOptions {
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key{};
  // Seconds per request; none gives the HTTP layer's default.
  std::optional<double> timeout{};
  std::int64_t top_logprobs = DEFAULT_TOP_LOGPROBS;
  // A caller-owned transport; none makes a private one.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
};

// Blocking client of the server's chat completions. Failures are ProviderErrors with the HTTP
// layer's kinds ("httpx.HTTPStatusError", "httpx.ReadTimeout", "httpx.ConnectError").
class VLLMBackend {
 public:
  explicit VLLMBackend(BackendOptions options);
  // From named options: "base_url", "model" (required), "api_key", "timeout", "top_logprobs" and
  // "http_client"; any other name throws qorv_core::TypeError.
  static std::shared_ptr<VLLMBackend> from_kwargs(const utils::AnyMap& kwargs);

  VLLMBackend(const VLLMBackend&) = delete;
  VLLMBackend& operator=(const VLLMBackend&) = delete;

  // One chat request with `prompt` as the user message and `params` as further body members and
  // request options; returns the candidates of the first answer token with their
  // log-probabilities. Blocks the calling thread, which must not run an event loop.
  std::vector<std::pair<std::string, double>> answer_logprobs(const std::string& prompt,
                                                              const boost::json::object& params);

  const BackendOptions& options() const noexcept { return options_; }

 private:
  BackendOptions options_;
  std::shared_ptr<qorv_core::net::HttpClient> http_;
};

class Decider {
 public:
  // Named options: "permutations" (a whole number from 1: the option orders averaged per
  // question, at most one per option). Any other name throws qorv_core::TypeError.
  Decider(std::shared_ptr<VLLMBackend> backend, const utils::AnyMap& kwargs = {});
  virtual ~Decider();

  // Decides every question about the state, one decision per question in order. `options` go
  // into every request (body members, "extra_body", "extra_headers", "timeout"). Blocking.
  virtual DecisionSet decide(const utils::Value& state, const std::vector<Question>& questions,
                             const utils::AnyMap& options);

  std::int64_t permutations() const noexcept { return permutations_; }

 protected:
  // Without a backend: for deciders that answer by other means.
  Decider() = default;

 private:
  // Probabilities of the options, averaged over the option orders.
  std::vector<double> option_probabilities(const std::string& state_text, const std::string& text,
                                           const std::vector<std::string>& options, const boost::json::object& params);

  std::shared_ptr<VLLMBackend> backend_;
  std::int64_t permutations_ = 1;
};

// Text unchanged; anything else as one-line JSON (", " and ": ", keys in order, non-ASCII
// unescaped, NaN and Infinity as such), with values JSON cannot hold as their text form.
std::string render_text(const utils::Value& value);

}  // namespace qorv_zavodizod::provider_clients::dirido
