// A retrieval store kept at a provider (file-search store, vector store).
#pragma once

#include <memory>
#include <string>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema::attachment {

struct AttachmentStore {
  std::string id;
  std::string provider;
  utils::AnyMap metadata;

  // Map road: id and provider required, metadata optional; unknown keys are ignored.
  static AttachmentStore model_validate(const utils::AnyMap& input);

  std::string repr() const;
  std::string str() const { return repr(); }
};

}  // namespace qorv_zavodizod::schema::attachment
