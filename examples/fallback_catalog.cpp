// Loads two request processors from a CSV catalog and chains them: the "fallback" processor
// answers when the "primary" one fails (a provider error or a time-out).
//
//   fallback_catalog <catalog.csv> [question]
//
// The catalog (examples/fallback_catalog.csv) names its model identifiers through environment
// variables, which catalogs may read when they start with QORV_CATALOG_MODEL_:
//   QORV_CATALOG_MODEL_PRIMARY=openai/gpt-4o-mini QORV_CATALOG_MODEL_FALLBACK=anthropic/claude-3-5-haiku-latest
// and its keys through QORV_CATALOG_PRIMARY_API_KEY and QORV_CATALOG_FALLBACK_API_KEY ("env:" cells;
// the keys stay out of the table, which may be shared).
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qorv_core/print_error.hpp"
#include "qorv_zavodizod/catalog.hpp"
#include "qorv_zavodizod/request_processor.hpp"

namespace catalog = qorv_zavodizod::catalog;
namespace rp = qorv_zavodizod::request_processor;
namespace utils = qorv_zavodizod::utils;

namespace {

qorv_core::Task<int> run(rp::LMRequestProcessorPtr processor, std::string question) {
  rp::ProcessOptions options;
  options.prompt_values = utils::AnyMap{{"question", question}};
  // A failure of the primary is logged as a warning on stderr before the fallback runs.
  const auto output = co_await processor->process(std::move(options));
  std::cout << "answer: " << output.text() << "\n";
  co_return output.text().empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <catalog.csv> [question]\n";
    return 2;
  }
  const std::string question = argc > 2 ? argv[2] : "What is the capital of France?";
  rp::LMRequestProcessorPtr processor;
  try {
    // Reads the table at once: a bad row or an unset model variable fails here, not mid-call.
    const auto processors = catalog::LMRequestProcessorCatalog::from_csv(argv[1]);
    const auto primary = processors.at("primary");
    processor = std::make_shared<rp::FallbackLMRequestProcessor>(primary->prompt_builder, primary->lm_invoker,
                                                                 std::vector{processors.at("fallback")});
    std::cout << "primary: " << primary->lm_invoker->model_id()
              << "\nfallback: " << processors.at("fallback")->lm_invoker->model_id() << "\nquestion: " << question
              << "\n" << std::flush;
  } catch (...) {
    qorv_core::print_error(std::cerr, std::current_exception());
    return 1;
  }

  boost::asio::io_context io;
  int status = 1;
  boost::asio::co_spawn(io, run(processor, question), [&status](std::exception_ptr error, int result) {
    if (!error) {
      status = result;
      return;
    }
    qorv_core::print_error(std::cerr, error);
  });
  io.run();
  return status;
}
