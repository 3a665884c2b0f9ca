// Rendering of a selection of an item's fields into context text for a model.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace qorv_core {

struct ContextConfig {
  // Fields of the selection map to render; empty renders nothing.
  std::vector<std::string> fields = {"metadata"};
  // Metadata keys to keep; absent keeps every key.
  std::optional<std::vector<std::string>> metadata_keys{};
  // Placeholders: {context_json}, {filename}, {mime_type}, {url}, {metadata_json}.
  std::string template_ = "{context_json}";

  // Renders the selection map (field name to value). Absent when no field is selected; the empty
  // text when fields are selected and the template is empty. The "metadata" entry is narrowed to
  // `metadata_keys` first; {context_json} is the JSON text of the whole (narrowed) selection.
  std::optional<std::string> render(const boost::json::object& selection) const;
};

}  // namespace qorv_core
