/*
 * Adapts plain strings to the content types of a wrapped BaseEMInvoker, so code that only knows
 * texts can embed URLs and base64 payloads too. Each text goes through _prepare_inputs, which the
 * two flags steer, and the resulting batch goes to the invoker in a single call. The query methods
 * wrap their text in a one-item list and hand it to the matching documents method, so both share
 * the same conversion. The asynchronous path moves URL preparation off the event loop, while the
 * synchronous path prepares on the calling thread and then drives the invoker to completion.
 */
#include "qorv_zavodizod/em_invoker/langchain/em_invoker_embeddings.hpp"

#include "qorv_core/concurrency.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/helper.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/utils/io_utils.hpp"

namespace qorv_zavodizod::em_invoker::langchain {

using qorv_core::Task;

EMInvokerEmbeddings::EMInvokerEmbeddings(std::shared_ptr<BaseEMInvoker> em_invoker, bool use_base64, bool use_url)
    : em_invoker(std::move(em_invoker)), use_base64(use_base64), use_url(use_url) {
  if (!this->em_invoker)
    throw exceptions::ZavodizodValueError("em_invoker must be an embedding invoker. Pass an invoker and retry.");
  _logger = qorv_core::LoggerManager{}.get_logger("EMInvokerEmbeddings");
}

// Gives exactly one content per text, in input order, so the vectors can be matched back to the
// texts. The URL test comes before the base64 test, and a text that neither accepts stays plain
// text.
std::vector<EMContent> EMInvokerEmbeddings::_prepare_inputs(std::vector<std::string> texts) const {
  std::vector<EMContent> contents;
  contents.reserve(texts.size());
  for (auto& text : texts) {
    if (use_url && qorv_core::is_valid_url(text)) {
      std::exception_ptr failure;
      std::string reason;
      try {
        contents.emplace_back(schema::attachment::URLAttachment::create(text));
        continue;
      } catch (const std::exception& e) {
        // Only the exception and its text are kept here; the decision between rethrowing and
        // falling back is made after the handler ends.
        failure = std::current_exception();
        reason = e.what();
      }
      // A cancellation must reach the caller; falling back to plain text would let cancelled work
      // carry on.
      if (qorv_core::is_cancellation(failure)) std::rethrow_exception(failure);
      _logger->info("Failed to convert `" + schema::redact_url(text) +
                    "` to URLAttachment. Convert to plain text. Error: " + reason);
      // This branch ends the item, so a failed URL is never tried as base64, even with both flags
      // set.
      contents.emplace_back(std::move(text));
      continue;
    }
    if (use_base64) {
      utils::Base64Result decoded = utils::base64_to_bytes(text);
      // When the result holds something other than bytes, control falls through and the original
      // text is embedded as it stands.
      if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&decoded)) {
        contents.emplace_back(schema::Attachment::from_bytes(std::string(bytes->begin(), bytes->end())));
        continue;
      }
    }
    contents.emplace_back(std::move(text));
  }
  return contents;
}

Task<std::vector<Vector>> EMInvokerEmbeddings::aembed_documents(std::vector<std::string> texts,
                                                                utils::EmbedKwargs kwargs) {
  std::vector<EMContent> contents;
  if (use_url) {
    // URL attachments detect their MIME types with blocking requests: keep them off this loop.
    auto prepare = qorv_core::asyncify(
        [this](std::vector<std::string> list) { return _prepare_inputs(std::move(list)); });
    // The callable captures this, so the object must outlive the await.
    contents = co_await prepare(std::move(texts));
  } else {
    contents = _prepare_inputs(std::move(texts));
  }
  co_return co_await em_invoker->invoke(std::move(contents), std::move(kwargs.hyperparameters),
                                        std::move(kwargs.trace_attributes));
}

Task<Vector> EMInvokerEmbeddings::aembed_query(std::string text, utils::EmbedKwargs kwargs) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  std::vector<Vector> vectors = co_await aembed_documents(std::move(texts), std::move(kwargs));
  // Calling front() on an empty vector is undefined, so an empty result becomes an error first.
  if (vectors.empty())
    throw exceptions::InvokerRuntimeError(
        exceptions::InvokerErrorArgs{.message = "The embedding result holds no vector for the query. Retry the request."});
  co_return std::move(vectors.front());
}

std::vector<Vector> EMInvokerEmbeddings::embed_documents(std::vector<std::string> texts, utils::EmbedKwargs kwargs) {
  std::vector<EMContent> contents = _prepare_inputs(std::move(texts));
  // The callable borrows locals of this frame and moves out of them, so it is good for one run
  // only.
  return qorv_core::run_sync([&] {
    return em_invoker->invoke(std::move(contents), std::move(kwargs.hyperparameters),
                              std::move(kwargs.trace_attributes));
  });
}

Vector EMInvokerEmbeddings::embed_query(std::string text, utils::EmbedKwargs kwargs) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  std::vector<Vector> vectors = embed_documents(std::move(texts), std::move(kwargs));
  if (vectors.empty())
    throw exceptions::InvokerRuntimeError(
        exceptions::InvokerErrorArgs{.message = "The embedding result holds no vector for the query. Retry the request."});
  return std::move(vectors.front());
}

}  // namespace qorv_zavodizod::em_invoker::langchain
