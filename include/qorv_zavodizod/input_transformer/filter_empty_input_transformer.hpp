// Drops blank text contents (empty or only Unicode whitespace) from every message and refuses a
// message left with no content.
#pragma once

#include <string_view>

#include "qorv_zavodizod/input_transformer/input_transformer.hpp"

namespace qorv_zavodizod::input_transformer {

class FilterEmptyInputTransformer : public BaseInputTransformer {
 public:
  FilterEmptyInputTransformer() = default;
  // A new list of new messages; throws ZavodizodValueError for the first message left empty.
  std::vector<schema::Message> transform(std::vector<schema::Message> messages) override;
  std::string_view class_name() const override { return "FilterEmptyInputTransformer"; }

  // True for a text that is empty or made only of whitespace code points (U+0009-000D, 001C-001F,
  // 0020, 0085, 00A0, 1680, 2000-200A, 2028, 2029, 202F, 205F, 3000). A byte that is not valid
  // UTF-8 counts as a non-blank character.
  static bool is_blank(std::string_view text);
};

}  // namespace qorv_zavodizod::input_transformer
