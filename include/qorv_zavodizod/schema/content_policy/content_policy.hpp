// Per-modality content constraints of an invoker: ordered lists for text, image and audio items.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv_zavodizod/schema/content_policy/audio_constraint.hpp"
#include "qorv_zavodizod/schema/content_policy/constraint.hpp"
#include "qorv_zavodizod/schema/content_policy/text_constraint.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema::content_policy {

inline constexpr std::string_view CONTENT_POLICY_LOGGER_NAME = "qorv_zavodizod.schema.content_policy.content_policy";

using TextConstraintPtr = std::shared_ptr<const BaseConstraint<std::string>>;
using ImageConstraintPtr = std::shared_ptr<const BaseConstraint<AttachmentPtr>>;
using AudioConstraintPtr = std::shared_ptr<const AudioConstraint>;

class ContentPolicy {
 public:
  using Ptr = std::shared_ptr<const ContentPolicy>;

  std::optional<std::vector<TextConstraintPtr>> text;
  std::optional<std::vector<ImageConstraintPtr>> image;
  std::optional<std::vector<AudioConstraintPtr>> audio;

  // From a map with the keys "text", "image" and "audio" (other keys are ignored). Entries may be
  // constraint objects or maps, validated as TextConstraint, ImageConstraint and AudioConstraint.
  // Any failing element fails the whole record with utils::ValidationError.
  static Ptr model_validate(const utils::AnyMap& data);

  // The invoker-construction forms: none gives no policy, a record is kept as it is, a map is validated.
  static Ptr from_value(const std::variant<std::monostate, Ptr, utils::AnyMap>& value);

  // Applies the policy to one item; URL and uploaded attachments and other items pass unchanged.
  EMContent enforce(const EMContent& item) const;
  // The same for one content of a message; tool calls, tool results and thinking pass unchanged.
  MessageContent enforce_message_content(const MessageContent& content) const;

  // Refusing constraints run on the unchanged item first; then the transforming ones in list order.
  template <class Item, class C>
  static Item _apply_modality(const Item& item, const std::optional<std::vector<std::shared_ptr<const C>>>& constraints) {
    if (!constraints || constraints->empty()) return item;
    for (const auto& c : *constraints)
      if (c->on_violation == OnViolation::RAISE) c->enforce(item);
    Item current = item;
    for (const auto& c : *constraints)
      if (c->on_violation != OnViolation::RAISE) current = c->enforce(current);
    return current;
  }

 private:
  EMContentPart enforce_part(const EMContentPart& part) const;
};

}  // namespace qorv_zavodizod::schema::content_policy
