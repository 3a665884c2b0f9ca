/*
 * Parses a policy made of optional constraint lists for text, image and audio, and routes content
 * through the list that fits it. Parsing gathers problems from the three lists in one RecordReader
 * before finishing. On the enforcing side, enforce and enforce_message_content unwrap their
 * variants and hand single items to enforce_part, which picks the list. They depend on
 * enforce_part returning text for text and an attachment for an attachment.
 */
#include "qorv_zavodizod/schema/content_policy/content_policy.hpp"

#include "qorv_zavodizod/schema/content_policy/image_constraint.hpp"

#include "qorv_core/logging.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema::content_policy {

namespace {

const qorv_core::Logger& logger() {
  // The static keeps its hold on the logger, so the returned reference stays valid after the call.
  static const auto l = qorv_core::LoggerManager().get_logger(CONTENT_POLICY_LOGGER_NAME);
  return *l;
}

// The list under `key`: absent or None leaves it unset; each element through `element`.
template <class T, class F>
void read_list(utils::RecordReader& r, std::string_view key, std::optional<std::vector<T>>& out, F element) {
  const utils::Value* v = r.raw(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_list()) {
    r.add_error(key, "Input should be a valid list");
    return;
  }
  std::vector<T> items;
  const auto& list = v->as_list();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Errors are located by key and index, so the second element under "audio" is reported at
    // "audio.1".
    const std::string loc = std::string(key) + "." + std::to_string(i);
    // A ready-made constraint is shared as it is, without being parsed again.
    if (auto object = list[i].get_object<const typename T::element_type>()) {
      items.push_back(std::move(object));
      continue;
    }
    try {
      items.push_back(element(list[i]));
    } catch (const utils::ValidationError& e) {
      // Nested locations are joined to the element's own: a bad max_size in the second text entry
      // becomes "text.1.max_size". An empty location, meaning the whole element, stays "text.1".
      // Recording instead of rethrowing lets later elements be checked too.
      for (const auto& fe : e.errors()) r.add_error(fe.loc.empty() ? loc : loc + "." + fe.loc, fe.message);
    } catch (const qorv_core::ValueErrorKind&) {
      r.add_error(loc, "Input should be a valid constraint");
    }
  }
  // Failed elements are absent from this list. Their errors are already in the reader, and
  // model_validate calls finish() before it returns the policy.
  out = std::move(items);
}

}  // namespace

ContentPolicy::Ptr ContentPolicy::model_validate(const utils::AnyMap& data) {
  auto policy = std::make_shared<ContentPolicy>();
  utils::RecordReader r("ContentPolicy", data);
  read_list(r, "text", policy->text, [](const utils::Value& v) -> TextConstraintPtr {
    if (auto object = v.get_object<const TextConstraint>()) return object;
    // Also accepts a constraint held as non-const; it converts to the pointer-to-const type the
    // policy stores.
    if (auto object = v.get_object<TextConstraint>()) return object;
    if (!v.is_map()) throw utils::ValidationError("TextConstraint", {{"", "Input should be a valid dictionary"}});
    return TextConstraint::model_validate(v.as_map());
  });
  read_list(r, "image", policy->image, [](const utils::Value& v) -> ImageConstraintPtr {
    if (auto object = v.get_object<const ImageConstraint>()) return object;
    if (auto object = v.get_object<ImageConstraint>()) return object;
    if (!v.is_map()) throw utils::ValidationError("ImageConstraint", {{"", "Input should be a valid dictionary"}});
    return ImageConstraint::model_validate(v.as_map());
  });
  read_list(r, "audio", policy->audio, [](const utils::Value& v) -> AudioConstraintPtr {
    if (!v.is_map()) throw utils::ValidationError("AudioConstraint", {{"", "Input should be a valid dictionary"}});
    return AudioConstraint::model_validate(v.as_map());
  });
  r.finish();
  return policy;
}

// An empty variant gives a null policy. An existing pointer is returned as it is, null included,
// while a map is parsed and can throw.
ContentPolicy::Ptr ContentPolicy::from_value(const std::variant<std::monostate, Ptr, utils::AnyMap>& value) {
  if (const auto* p = std::get_if<Ptr>(&value)) return *p;
  if (const auto* m = std::get_if<utils::AnyMap>(&value)) return model_validate(*m);
  return nullptr;
}

EMContentPart ContentPolicy::enforce_part(const EMContentPart& part) const {
  // The local variable hides the member list of the same name, hence this->text.
  if (const auto* text = std::get_if<std::string>(&part)) return _apply_modality(*text, this->text);
  const AttachmentPtr& att = std::get<AttachmentPtr>(part);
  // A null attachment passes through here, before the dereferences below.
  if (!att) return part;
  // The test is on the runtime type, so it comes before the MIME checks: an uploaded or URL
  // attachment is passed on even when its MIME type says image or audio.
  const bool uploaded = dynamic_cast<const attachment::UploadedAttachment*>(att.get()) != nullptr;
  if (uploaded || dynamic_cast<const attachment::URLAttachment*>(att.get()) != nullptr) {
    logger().debug(std::string("Skipping constraint enforcement for ") +
                   (uploaded ? "UploadedAttachment" : "URLAttachment") + " " +
                   qorv_core::pyrepr::quote(att->filename) + ".");
    return part;
  }
  // A prefix match covers subtypes without listing them. It is case-sensitive, and a MIME type
  // matching neither prefix leaves the part unchanged.
  if (att->mime_type.starts_with(AttachmentType::IMAGE.value())) return _apply_modality(att, image);
  if (att->mime_type.starts_with(AttachmentType::AUDIO.value())) return _apply_modality(att, audio);
  return part;
}

// std::get here would throw bad_variant_access if enforce_part ever changed the kind of its input.
// Content that is neither text nor an attachment is returned as it came.
MessageContent ContentPolicy::enforce_message_content(const MessageContent& content) const {
  if (const auto* text = std::get_if<std::string>(&content)) return std::get<std::string>(enforce_part(*text));
  if (const auto* att = std::get_if<AttachmentPtr>(&content)) return std::get<AttachmentPtr>(enforce_part(*att));
  return content;
}

EMContent ContentPolicy::enforce(const EMContent& item) const {
  if (const auto* parts = std::get_if<std::vector<EMContentPart>>(&item)) {
    std::vector<EMContentPart> out;
    out.reserve(parts->size());
    // Parts are handled one by one with order and count kept. An exception from one part abandons
    // the whole list, and the input is not modified.
    for (const auto& p : *parts) out.push_back(enforce_part(p));
    return out;
  }
  if (const auto* text = std::get_if<std::string>(&item)) return std::get<std::string>(enforce_part(*text));
  return std::get<AttachmentPtr>(enforce_part(std::get<AttachmentPtr>(item)));
}

}  // namespace qorv_zavodizod::schema::content_policy
