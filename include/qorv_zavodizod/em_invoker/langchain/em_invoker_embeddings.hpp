// An embedding invoker serving as a LangChain embeddings object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/em_invoker/em_invoker.hpp"
#include "qorv_zavodizod/utils/langchain_embeddings.hpp"

namespace qorv_zavodizod::em_invoker::langchain {

// Each operation hands the whole list to the invoker's invoke in one call. With use_url, a text
// that is a valid public URL becomes a URL attachment (its MIME detection runs on the worker pool
// in the asynchronous operations, never on the caller's event loop); one that cannot be built is
// logged and stays text. With use_base64, base64 text of image, audio or video bytes becomes an
// attachment of those bytes. The invoker stays the caller's: it is never released here.
class EMInvokerEmbeddings : public utils::Embeddings {
 public:
  // A null invoker throws ZavodizodValueError.
  EMInvokerEmbeddings(std::shared_ptr<BaseEMInvoker> em_invoker, bool use_base64 = false, bool use_url = false);

  qorv_core::Task<std::vector<Vector>> aembed_documents(std::vector<std::string> texts,
                                                        utils::EmbedKwargs kwargs = {}) override;
  qorv_core::Task<Vector> aembed_query(std::string text, utils::EmbedKwargs kwargs = {}) override;
  std::vector<Vector> embed_documents(std::vector<std::string> texts, utils::EmbedKwargs kwargs = {}) override;
  Vector embed_query(std::string text, utils::EmbedKwargs kwargs = {}) override;

  const std::shared_ptr<BaseEMInvoker> em_invoker;
  const bool use_base64;
  const bool use_url;

 protected:
  // The texts as contents: URL attachments, media attachments or the texts themselves. Blocks
  // while URL attachments detect their MIME types.
  virtual std::vector<EMContent> _prepare_inputs(std::vector<std::string> texts) const;

  std::shared_ptr<qorv_core::Logger> _logger;
};

}  // namespace qorv_zavodizod::em_invoker::langchain
