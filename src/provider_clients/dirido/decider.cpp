/*
 * Gets decisions out of a chat model by limiting its answer to one token and comparing the
 * log-probabilities of the option letters. decide() renders the state once and handles the
 * questions one after another; option_probabilities() sends a prompt per rotation of the options
 * through the backend, turns the returned candidates into probabilities by letter and books them
 * back to the options. The calls block, and an error in one question leaves decide() without a
 * result for the others. A backend keeps one HTTP transport and shares it between its calls.
 */
#include "decider.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json/array.hpp>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_dumps.hpp"
#include "utils/settings_reader.hpp"

namespace qorv_zavodizod::provider_clients::dirido {

namespace json = boost::json;
namespace net = qorv_core::net;

namespace dirido_decider {

// decide() reads the first entry's probability as p_true, so "Yes" must stay first.
const char* const kNoulOptions[] = {"Yes", "No"};

std::string letter(std::size_t index) { return std::string(1, static_cast<char>('A' + index)); }

// A JSON form of any value: object leaves become their text form.
json::value plain_json(const utils::Value& value) {
  // Containers are walked here rather than handed to to_json(), so that an object leaf deep inside
  // a list or map is also replaced by its text.
  if (value.is_map()) {
    json::object out;
    for (const auto& [key, item] : value.as_map()) out[key] = plain_json(item);
    return out;
  }
  if (value.is_list()) {
    json::array out;
    for (const auto& item : value.as_list()) out.push_back(plain_json(item));
    return out;
  }
  if (value.is_object()) return json::value(value.repr());
  return value.to_json();
}

std::string prompt(const std::string& state_text, const std::string& text, const std::vector<std::string>& options,
                   const std::vector<std::size_t>& order) {
  // `order` maps a letter's position to an option index: {1, 2, 0} lists option 1 as A, option 2
  // as B and option 0 as C. The caller must use the same `order` to read the answer.
  std::string out = "State:\n" + state_text + "\n\nQuestion: " + text + "\nOptions:\n";
  for (std::size_t i = 0; i < order.size(); ++i) out += letter(i) + ". " + options[order[i]] + "\n";
  out += "\nAnswer with the letter of the best option only.";
  return out;
}

// Softmax over the letters' best log-probabilities; a letter the model did not consider gets 0.
std::vector<double> letter_probabilities(const std::vector<std::pair<std::string, double>>& candidates,
                                         std::size_t count) {
  constexpr double kAbsent = -std::numeric_limits<double>::infinity();
  std::vector<double> best(count, kAbsent);
  for (const auto& [token, logprob] : candidates) {
    const auto first = token.find_first_not_of(" \t\n");
    const auto last = token.find_last_not_of(" \t\n");
    // Just one character may remain after trimming: " B" counts for B, while "B." and "Yes" are
    // skipped.
    if (first == std::string::npos || last != first) continue;
    const char c = token[first];
    // Lower-case letters drop out by range: 'a' lies 32 past 'A', beyond the 26 options allowed.
    if (c < 'A' || static_cast<std::size_t>(c - 'A') >= count || !std::isfinite(logprob)) continue;
    // The same letter can arrive several times, as "A" and " A" or as the answer token repeated
    // among its alternatives. Taking the maximum keeps a repeat from counting twice.
    best[static_cast<std::size_t>(c - 'A')] = std::max(best[static_cast<std::size_t>(c - 'A')], logprob);
  }
  // `count` must be at least 1, or there is no element to read; option_probabilities() checks
  // that.
  const double top = *std::max_element(best.begin(), best.end());
  if (top == kAbsent)
    throw qorv_core::ValueError("The model's answer named none of the option letters. Retry the request.");
  std::vector<double> probs(count, 0.0);
  double sum = 0.0;
  // Subtracting the top value makes the largest term exp(0) = 1, so the sum cannot be zero.
  // Log-probabilities of -1000 and -1001 would both underflow to 0 on their own; shifted, they
  // give 1 and 0.37, hence about 0.73 and 0.27.
  for (std::size_t i = 0; i < count; ++i)
    if (best[i] != kAbsent) sum += probs[i] = std::exp(best[i] - top);
  for (double& p : probs) p /= sum;
  return probs;
}

}  // namespace dirido_decider

Question Question::noul(std::string text, std::string name) {
  return {Kind::noul, std::move(name), std::move(text), {}};
}

Question Question::choice(std::string text, std::vector<std::string> options, std::string name) {
  return {Kind::choice, std::move(name), std::move(text), std::move(options)};
}

Question Question::score(std::string text, std::vector<std::string> levels, std::string name) {
  return {Kind::score, std::move(name), std::move(text), std::move(levels)};
}

std::string render_text(const utils::Value& value) {
  if (value.is_string()) return value.as_string();
  return qorv_core::json_dumps(dirido_decider::plain_json(value), {.indent = std::nullopt, .ensure_ascii = false});
}

// ---------------------------------------------------------------------------------------------
// Backend

VLLMBackend::VLLMBackend(BackendOptions options) : options_(std::move(options)) {
  if (options_.top_logprobs < 1) throw qorv_core::ValueError("top_logprobs must be at least 1");
  // http_ is the transport in use; options_.http_client stays null when the backend made its own.
  http_ = options_.http_client ? options_.http_client : std::make_shared<net::HttpClient>();
}

std::shared_ptr<VLLMBackend> VLLMBackend::from_kwargs(const utils::AnyMap& kwargs) {
  utils::SettingsReader in(kwargs, "VLLMBackend()");
  BackendOptions o;
  o.base_url = in.required_text("base_url");
  o.model = in.required_text("model");
  o.api_key = in.optional_text("api_key");
  o.timeout = in.optional_number("timeout");
  if (auto top = in.optional_int("top_logprobs")) o.top_logprobs = *top;
  o.http_client = in.optional_object<net::HttpClient>("http_client", "a qorv_core HttpClient");
  in.finish();
  return std::make_shared<VLLMBackend>(std::move(o));
}

std::vector<std::pair<std::string, double>> VLLMBackend::answer_logprobs(const std::string& prompt,
                                                                         const json::object& params) {
  // One client per call: its transport is shared, and each blocking call runs its own loop.
  ApiClient api(ApiClientOptions{.base_url = options_.base_url,
                                 .timeout = options_.timeout,
                                 .http_client = http_,
                                 .default_headers = {},
                                 .default_query = {},
                                 .auth = options_.api_key ? AuthPolicy::bearer(*options_.api_key) : AuthPolicy{},
                                 .errors = http_library_error_policy(),
                                 .name = "vLLM"});
  // Kept apart from `params` so that a caller's option such as "max_tokens" does not replace them.
  // One token is enough, since the letter is read from the candidates for that position.
  const json::object forced{
      {"model", options_.model},
      {"messages", json::array{json::object{{"role", "user"}, {"content", prompt}}}},
      {"max_tokens", 1},
      {"logprobs", true},
      {"top_logprobs", options_.top_logprobs},
  };
  const json::value reply =
      qorv_core::run_sync([&]() { return api.post_json(CHAT_COMPLETIONS_PATH, params, &forced); });

  // Must not return: the code below dereferences `token` straight after the check. The status is
  // given as 200 because post_json() hands back just the body of a successful reply.
  auto invalid = [&](std::string_view detail) {
    api.errors().throw_error(make_response_validation_error(api.errors(), 200, {}, detail));
  };
  // Stays null unless choices[0].logprobs.content[0] exists; each step tests the type first, so a
  // reply of another shape ends in invalid() and not in a Boost.JSON exception.
  const json::value* token = nullptr;
  if (const auto* choices = reply.is_object() ? reply.get_object().if_contains("choices") : nullptr;
      choices && choices->is_array() && !choices->get_array().empty()) {
    const json::value* content = nullptr;
    if (const auto& first = choices->get_array().front(); first.is_object())
      if (const auto* logprobs = first.get_object().if_contains("logprobs"); logprobs && logprobs->is_object())
        content = logprobs->get_object().if_contains("content");
    if (content && content->is_array() && !content->get_array().empty()) token = &content->get_array().front();
  }
  if (token == nullptr || !token->is_object()) invalid("The reply carries no log-probabilities of its answer token.");

  std::vector<std::pair<std::string, double>> out;
  auto take = [&](const json::value& entry) {
    if (!entry.is_object()) return;
    const auto* text = entry.get_object().if_contains("token");
    const auto* logprob = entry.get_object().if_contains("logprob");
    if (text && text->is_string() && logprob && logprob->is_number())
      out.emplace_back(std::string(text->get_string()), logprob->to_number<double>());
  };
  // The answer token is taken too, as the alternatives may be absent. Malformed entries are
  // skipped, and it is an error only if nothing usable is left.
  take(*token);
  if (const auto* top = token->get_object().if_contains("top_logprobs"); top && top->is_array())
    for (const auto& entry : top->get_array()) take(entry);
  if (out.empty()) invalid("The reply carries no log-probabilities of its answer token.");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Decider

Decider::Decider(std::shared_ptr<VLLMBackend> backend, const utils::AnyMap& kwargs) : backend_(std::move(backend)) {
  utils::SettingsReader in(kwargs, "Decider()");
  if (auto permutations = in.optional_int("permutations")) permutations_ = *permutations;
  in.finish();
  if (permutations_ < 1) throw qorv_core::ValueError("permutations must be at least 1");
}

Decider::~Decider() = default;

std::vector<double> Decider::option_probabilities(const std::string& state_text, const std::string& text,
                                                  const std::vector<std::string>& options, const json::object& params) {
  const std::size_t n = options.size();
  if (n == 0 || n > MAX_OPTIONS)
    throw qorv_core::ValueError("A question needs from 1 to " + std::to_string(MAX_OPTIONS) + " options.");
  // Rotation n would equal rotation 0, so more than n orders add nothing: 5 permutations of 3
  // options make 3 requests.
  const std::size_t orders = std::min<std::size_t>(static_cast<std::size_t>(permutations_), n);
  std::vector<double> sum(n, 0.0);
  for (std::size_t shift = 0; shift < orders; ++shift) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = (i + shift) % n;
    const auto probs = dirido_decider::letter_probabilities(
        backend_->answer_logprobs(dirido_decider::prompt(state_text, text, options, order), params), n);
    // probs is indexed by letter, sum by option. With 3 options and shift 1, A stands for option
    // 1, so probs[0] is added to sum[1].
    for (std::size_t i = 0; i < n; ++i) sum[order[i]] += probs[i];
  }
  for (double& p : sum) p /= static_cast<double>(orders);
  return sum;
}

DecisionSet Decider::decide(const utils::Value& state, const std::vector<Question>& questions,
                            const utils::AnyMap& options) {
  if (!backend_) throw qorv_core::RuntimeError("The decider has no backend.");
  const json::object params = options.to_json();
  const std::string state_text = render_text(state);
  DecisionSet set;
  set.decisions.reserve(questions.size());
  for (const Question& question : questions) {
    Decision decision;
    if (question.kind == Question::Kind::noul) {
      const std::vector<std::string> yes_no(std::begin(dirido_decider::kNoulOptions),
                                            std::end(dirido_decider::kNoulOptions));
      decision.p_true = option_probabilities(state_text, question.text, yes_no, params).front();
    } else {
      decision.probs = option_probabilities(state_text, question.text, question.options, params);
      decision.confidence = *std::max_element(decision.probs.begin(), decision.probs.end());
      if (question.kind == Question::Kind::score) {
        // Mean level position: probabilities 0.2, 0.5 and 0.3 give 0 + 0.5 + 0.6 = 1.1.
        double expected = 0.0;
        for (std::size_t i = 0; i < decision.probs.size(); ++i) expected += static_cast<double>(i) * decision.probs[i];
        decision.value = expected;
      }
    }
    set.decisions.push_back(std::move(decision));
  }
  return set;
}

}  // namespace qorv_zavodizod::provider_clients::dirido
