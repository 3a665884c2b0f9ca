// An embedding invoker whose provider call is scripted: it records what it receives and answers
// each text with {its length, 1} and each attachment with {10, 1}, or as `answer` says.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv_zavodizod/em_invoker/em_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"

namespace qorv_test {

namespace em = qorv_zavodizod::em_invoker;
namespace zschema = qorv_zavodizod::schema;

// The static local lives until the program ends, so invokers may be built from the returned
// reference. Images are the one attachment type listed.
inline const em::EMClassInfo& scripted_em_info() {
  static const em::EMClassInfo info{.class_name = "ScriptedEMInvoker",
                                    .supported_attachments = {zschema::AttachmentType::IMAGE}};
  return info;
}

// Leaves `supported_attachments` at its default; pass it to the constructor in place of
// `scripted_em_info()`.
inline const em::EMClassInfo& text_only_em_info() {
  static const em::EMClassInfo info{.class_name = "TextOnlyEMInvoker"};
  return info;
}

class ScriptedEMInvoker : public em::BaseEMInvoker {
 public:
  explicit ScriptedEMInvoker(em::EMInvokerOptions options = {}, const em::EMClassInfo& info = scripted_em_info(),
                             std::optional<std::string> model_name = std::string("scripted-model"))
      : BaseEMInvoker(info, zschema::ModelId{zschema::ModelProvider::COHERE, std::move(model_name), std::nullopt},
                      std::move(options)) {}

  // Gives "hi" the vector {2, 1}; the length is in bytes, not characters. The item must hold a
  // single `EMContent`, as `std::get` throws for any other alternative.
  static em::Vector default_vector(const em::FormattedContent& item) {
    const auto& content = std::get<em::EMContent>(item);
    if (const auto* text = std::get_if<std::string>(&content)) return {static_cast<double>(text->size()), 1.0};
    return {10.0, 1.0};
  }

  // Gains one entry for each `_invoke` call, at the same index as in `received_hyperparameters`.
  std::vector<std::vector<em::FormattedContent>> received;
  std::vector<em::JsonObject> received_hyperparameters;
  // Filled by `_format_hyperparameters`, not by `_invoke`, so its entries need not line up with
  // those of `received`.
  std::vector<bool> list_flags;
  // Replaces the default answer; may throw.
  std::function<std::vector<em::Vector>(const std::vector<em::FormattedContent>&)> answer;

  using BaseEMInvoker::_fuse_vectors;
  using BaseEMInvoker::_prepare_vector_fusion;
  using BaseEMInvoker::_translator;
  using BaseEMInvoker::_truncate_input;
  using BaseEMInvoker::_truncate_string;
  using BaseEMInvoker::_validate_content;

 protected:
  em::JsonObject _format_hyperparameters(em::JsonObject hyperparameters, bool is_list_input) const override {
    // The override has to be const, so the cast is what lets it record the flag. It is valid only
    // while the invoker object itself is not declared const.
    const_cast<ScriptedEMInvoker*>(this)->list_flags.push_back(is_list_input);
    // The mark shows up in `received_hyperparameters` when the formatted object is what reaches
    // `_invoke`.
    hyperparameters["seen"] = true;
    return hyperparameters;
  }

  qorv_core::Task<std::vector<em::Vector>> _invoke(const std::vector<em::FormattedContent>& content,
                                                   const em::JsonObject& hyperparameters) override {
    // Recording comes before `answer` runs, so a call whose answer throws is still counted.
    received.push_back(content);
    received_hyperparameters.push_back(hyperparameters);
    // An unset `std::function` tests false, which selects the default vectors, one per item and in
    // the order of the items.
    if (answer) co_return answer(content);
    std::vector<em::Vector> vectors;
    for (const auto& item : content) vectors.push_back(default_vector(item));
    co_return vectors;
  }
};

// The hex escape ends at "P" because that is not a hex digit, so the data is the four bytes 0x89,
// P, N, G.
inline zschema::AttachmentPtr image(std::string name = "a.png") {
  return zschema::Attachment::create({.data = "\x89PNG", .filename = std::move(name), .mime_type = "image/png",
                                      .extension = "png"});
}

// Only the MIME type varies; the data, file name and extension stay fixed, so a test can tie its
// outcome to the type alone.
inline zschema::AttachmentPtr attachment_of(std::string mime_type) {
  return zschema::Attachment::create(
      {.data = "x", .filename = "f", .mime_type = std::move(mime_type), .extension = "bin"});
}

}  // namespace qorv_test
