// Submits three questions as one batch job, polls the job until it ends and prints each answer
// by request ID. A batch answers within hours rather than seconds, at a lower price.
//
//   batch_job <model-id> [seconds between status checks, default 30]
//
// The model identifier names a provider with batch support, e.g. "openai/gpt-4o-mini" or
// "anthropic/claude-3-5-haiku-latest". The key comes from QORV_API_KEY, else the provider's own
// variable (OPENAI_API_KEY, ANTHROPIC_API_KEY...). BatchOperations::invoke runs the same three steps
// in one call; they are spelled out here to show the job's life.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_core/print_error.hpp"
#include "qorv_zavodizod/lm_invoker.hpp"

namespace asio = boost::asio;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;

namespace {

qorv_core::Task<int> run(std::string model_id, std::optional<std::string> api_key, double interval) {
  auto invoker = lm::build_lm_invoker(model_id, api_key ? utils::Value(*api_key) : utils::Value());
  lm::operations::BatchOperations& batch = invoker->batch();

  // Each request carries an ID of the caller's choosing; the results come back keyed by it.
  lm::operations::BatchRequests requests{{"capital", "What is the capital of France?"},
                                         {"prime", "Name a prime number above 50."},
                                         {"translate", "Translate 'cat' into German."}};
  const std::string batch_id = co_await batch.create(std::move(requests));
  std::cout << "submitted batch " << batch_id << " to " << invoker->model_id() << "\n" << std::flush;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  schema::BatchStatus status = co_await batch.status(batch_id);
  while (status == schema::BatchStatus::IN_PROGRESS || status == schema::BatchStatus::CANCELING) {
    std::cout << "status: " << status.value() << "\n" << std::flush;
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval)));
    co_await timer.async_wait(asio::use_awaitable);
    status = co_await batch.status(batch_id);
  }
  std::cout << "status: " << status.value() << "\n";
  if (status != schema::BatchStatus::FINISHED) co_return 1;

  // A request that failed on the provider's side has no text; its error is in finish_details.
  const lm::operations::BatchResults results = co_await batch.retrieve(batch_id);
  for (const auto& [id, output] : results) std::cout << id << ": " << output.text() << "\n";
  co_await invoker->release_resources();
  co_return results.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <model-id> [seconds between status checks]\n";
    return 2;
  }
  std::optional<std::string> api_key;
  if (const char* key = std::getenv("QORV_API_KEY"); key != nullptr && key[0] != '\0') api_key = key;
  const double interval = argc > 2 ? std::atof(argv[2]) : 30.0;

  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, run(argv[1], api_key, interval), [&status](std::exception_ptr error, int result) {
    if (!error) {
      status = result;
      return;
    }
    qorv_core::print_error(std::cerr, error);
  });
  io.run();
  return status;
}
