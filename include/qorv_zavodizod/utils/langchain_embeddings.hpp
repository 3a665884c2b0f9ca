// LangChain's embeddings interface as the library offers it: documents and queries, blocking and
// asynchronous. Implementations serve wherever an application expects an embeddings object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_core/task.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::utils {

// The further named arguments of the four operations.
struct EmbedKwargs {
  std::optional<boost::json::object> hyperparameters{};
  std::optional<AnyMap> trace_attributes{};
};

class Embeddings {
 public:
  virtual ~Embeddings() = default;

  // One vector per text, in order.
  virtual qorv_core::Task<std::vector<schema::Vector>> aembed_documents(std::vector<std::string> texts,
                                                                        EmbedKwargs kwargs = {}) = 0;
  virtual qorv_core::Task<schema::Vector> aembed_query(std::string text, EmbedKwargs kwargs = {}) = 0;
  // Blocking forms; never called on a thread that runs an event loop.
  virtual std::vector<schema::Vector> embed_documents(std::vector<std::string> texts, EmbedKwargs kwargs = {}) = 0;
  virtual schema::Vector embed_query(std::string text, EmbedKwargs kwargs = {}) = 0;
};

}  // namespace qorv_zavodizod::utils
