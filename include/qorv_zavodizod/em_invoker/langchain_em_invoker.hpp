// Embedding invoker over a LangChain embeddings object: a given one, or one built from a
// registered class path. Texts only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qorv_zavodizod/em_invoker/em_invoker.hpp"
#include "qorv_zavodizod/utils/langchain.hpp"
#include "qorv_zavodizod/utils/langchain_embeddings.hpp"

namespace qorv_zavodizod::em_invoker {

struct LangChainEMInvokerOptions {
  // When given, wins over the three settings after it. It must also be a utils::LangChainModel
  // whose fields name the model.
  std::shared_ptr<utils::Embeddings> model{};
  // "<package>.<class>" of a registered embeddings class, built with "model" = model_name and
  // model_kwargs, whose "timeout" and "max_retries" are replaced by the retry configuration's
  // timeout and 0.
  std::optional<std::string> model_class_path{};
  std::optional<std::string> model_name{};
  std::optional<utils::AnyMap> model_kwargs{};
  EMInvokerOptions base{};
};

// All texts of a call go to one aembed_documents call per attempt, the call's hyperparameters as
// its named options.
class LangChainEMInvoker : public BaseEMInvoker {
 public:
  using Options = LangChainEMInvokerOptions;

  // Neither a model nor a class path with a model name throws ZavodizodValueError before
  // anything else happens; a loaded class that is no embeddings class ZavodizodTypeError.
  explicit LangChainEMInvoker(Options options);
  static std::shared_ptr<LangChainEMInvoker> create(Options options);
  static const EMClassInfo& static_class_info();

  const std::shared_ptr<utils::Embeddings>& model() const noexcept { return model_; }

 protected:
  qorv_core::Task<std::vector<Vector>> _invoke(const std::vector<FormattedContent>& content,
                                               const JsonObject& hyperparameters) override;

 private:
  struct Prepared;
  static Prepared prepare(Options& options);
  LangChainEMInvoker(Prepared prepared, Options options);

  std::shared_ptr<utils::Embeddings> model_;
};

}  // namespace qorv_zavodizod::em_invoker
