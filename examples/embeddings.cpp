// Embeds a question and a few texts through an embedding component and prints how close each text
// is to the question (cosine similarity), closest first.
//
//   embeddings <model-id> [question]
//
// The model identifier is any the embedding builder accepts, e.g. "openai/text-embedding-3-small",
// "voyage/voyage-3" or "openai/http://127.0.0.1:8080/v1:my-embedder". The key comes from
// QORV_API_KEY, else the provider's own variable (OPENAI_API_KEY, VOYAGE_API_KEY...).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qorv_core/print_error.hpp"
#include "qorv_zavodizod/component/em_component.hpp"

namespace component = qorv_zavodizod::component;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;

namespace {

// An embedding component's entry operation: one batched embedding call for the question and the
// texts, then the similarity of each text to the question.
class SimilarityScorer : public component::EMComponent {
 public:
  using EMComponent::EMComponent;

  qorv_core::Task<std::vector<double>> score(std::string question, const std::vector<std::string>& texts) {
    std::vector<schema::EMContent> contents{std::move(question)};
    contents.insert(contents.end(), texts.begin(), texts.end());
    std::vector<schema::Vector> vectors = co_await _invoke_em(std::move(contents));
    const schema::Vector question_vector = std::move(vectors.front());
    vectors.erase(vectors.begin());
    co_return _calculate_similarities(question_vector, vectors);
  }
};

qorv_core::Task<int> run(std::string model_id, std::optional<std::string> api_key, std::string question) {
  const std::vector<std::string> texts = {
      "To reset your password, open Settings and choose Reset password.",
      "Our office is open from 9 to 17 on weekdays.",
      "A forgotten password can be reset from the sign-in page.",
      "The cafeteria serves soup every Thursday.",
  };
  auto scorer = SimilarityScorer::from_config<SimilarityScorer>(model_id,
                                                                api_key ? utils::Value(*api_key) : utils::Value());
  std::vector<double> scores = co_await scorer->score(question, texts);
  co_await scorer->em_invoker->release_resources();

  std::vector<std::size_t> order(texts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return scores[a] != scores[b] ? scores[a] > scores[b] : a < b; });

  std::cout << "model: " << scorer->em_invoker->model_id() << "\nquestion: " << question
            << "\ncosine similarity to the question, closest first:\n";
  for (std::size_t i : order) {
    char score[16];
    std::snprintf(score, sizeof score, "%+.3f", scores[i]);
    std::cout << "  " << score << "  " << texts[i] << "\n";
  }
  std::cout << "closest: " << texts[order.front()] << "\n";
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <model-id> [question]\n";
    return 2;
  }
  std::optional<std::string> api_key;
  if (const char* key = std::getenv("QORV_API_KEY"); key != nullptr && key[0] != '\0') api_key = key;
  std::string question = argc > 2 ? argv[2] : "How do I reset my password?";

  boost::asio::io_context io;
  int status = 1;
  boost::asio::co_spawn(io, run(argv[1], api_key, question), [&status](std::exception_ptr error, int result) {
    if (!error) {
      status = result;
      return;
    }
    qorv_core::print_error(std::cerr, error);
  });
  io.run();
  return status;
}
