// Attachment for a file already stored at a provider, named by its id there.
#pragma once

#include <memory>
#include <string>

#include "qorv_zavodizod/schema/attachment/attachment.hpp"

namespace qorv_zavodizod::schema::attachment {

class UploadedAttachment : public Attachment {
 public:
  // `provider` holds a ModelProvider value as plain text ("openai", "google", ...).
  UploadedAttachment(std::string id_, std::string provider_, Fields fields = {})
      : Attachment(std::move(fields)), id(std::move(id_)), provider(std::move(provider_)) {}

  // Map road: id and provider required; a missing metadata entry becomes an empty map, while an
  // explicit null fails. Throws utils::ValidationError naming every failing field.
  static std::shared_ptr<UploadedAttachment> model_validate(utils::AnyMap input);

  std::string repr() const override;
  // Leaves out data, filename, mime_type and extension.
  utils::AnyMap model_dump() const override;

  std::string id;
  std::string provider;
};

}  // namespace qorv_zavodizod::schema::attachment
