// Passes the message list through unchanged.
#pragma once

#include "qorv_zavodizod/input_transformer/input_transformer.hpp"

namespace qorv_zavodizod::input_transformer {

// Blank messages and an empty list come back as given, with no check or error.
class IdentityInputTransformer : public BaseInputTransformer {
 public:
  IdentityInputTransformer() = default;
  // Returning the by-value parameter moves it, so a caller that moves its list in gets it back
  // without a copy.
  std::vector<schema::Message> transform(std::vector<schema::Message> messages) override { return messages; }
  std::string_view class_name() const override { return "IdentityInputTransformer"; }
};

}  // namespace qorv_zavodizod::input_transformer
