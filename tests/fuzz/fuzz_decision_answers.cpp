// Decision output assembly on arbitrary JSON, for both decision providers: a response either
// becomes an output whose probabilities all lie in [0, 1] or raises the one "could not be parsed"
// invoker error; nothing else escapes and nothing crashes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "dm_invoker/test_peers.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace {

namespace dm = qorv_zavodizod::dm_invoker;
namespace json = boost::json;
namespace schema = qorv_zavodizod::schema;

bool probability(double p) { return std::isfinite(p) && p >= 0.0 && p <= 1.0; }

void check(const schema::DMOutput& output) {
  for (const auto& [name, answer] : output.answers) {
    if (const auto* noul = std::get_if<schema::NoulAnswer>(&answer); noul && !probability(noul->noul)) std::abort();
    if (const auto* choice = std::get_if<schema::ChoiceAnswer>(&answer))
      for (const auto& [label, p] : choice->probabilities)
        if (!probability(p)) std::abort();
    if (const auto* score = std::get_if<schema::ScoreAnswer>(&answer))
      for (const auto& [level, p] : score->probabilities)
        if (!probability(p)) std::abort();
  }
}

template <class F>
void assemble(F&& f) {
  try {
    check(f());
  } catch (const qorv_zavodizod::exceptions::InvokerRuntimeError&) {
    // The one error of an unreadable response.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto openai = dm::OpenAIDMInvoker::create({.model_name = "dm-fuzz", .api_key = "sk-fuzz"});
  static const auto perplexity = dm::PerplexityDMInvoker::create({.model_name = "dm-fuzz", .api_key = "pplx-fuzz"});
  json::error_code ec;
  const json::value response = json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  assemble([&] { return dm::OpenAIDMInvokerTestPeer::output(*openai, response); });
  assemble([&] { return dm::PerplexityDMInvokerTestPeer::output(*perplexity, response); });
  return 0;
}
