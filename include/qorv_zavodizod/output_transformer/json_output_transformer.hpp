// Turns a TEXT item holding one JSON object (from its first "{" to its last "}") into a
// STRUCTURED item with the parsed object; stream events pass unchanged.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

#include "qorv_zavodizod/output_transformer/output_transformer.hpp"

namespace qorv_zavodizod::output_transformer {

class JSONOutputTransformer : public IdentityOutputTransformer {
 public:
  using IdentityOutputTransformer::IdentityOutputTransformer;
  std::string_view class_name() const override { return "JSONOutputTransformer"; }

  // Strict JSON that also takes bare NaN, Infinity and -Infinity; a repeated key keeps its last
  // value; nesting deeper than MAX_JSON_DEPTH fails. None when the text is not one JSON object.
  static std::optional<boost::json::object> parse_json_object(std::string_view text);
  static constexpr std::size_t MAX_JSON_DEPTH = 512;

 protected:
  std::vector<schema::LMOutputItem> _transform_output_item(const schema::LMOutputItem& output_item) override;
};

}  // namespace qorv_zavodizod::output_transformer
