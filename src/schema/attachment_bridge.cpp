// The invocation records' view of the attachment records.
#include <typeinfo>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "schema/record_text.hpp"

namespace qorv_zavodizod::schema {

using attachment::UploadedAttachment;
using attachment::URLAttachment;

// Asks for the base type first and then for the two concrete ones, for values that were stored
// under their concrete type. Returns null for everything else, which is_attachment_value relies
// on.
AttachmentPtr attachment_from_value(const utils::Value& value) {
  if (auto p = value.get_object<Attachment>()) return p;
  if (auto p = value.get_object<URLAttachment>()) return p;
  if (auto p = value.get_object<UploadedAttachment>()) return p;
  return nullptr;
}

// The pointer is stored under its base type, so the first lookup in attachment_from_value is the
// one meant to find it.
utils::Value attachment_value(AttachmentPtr attachment) { return utils::Value::object(std::move(attachment)); }

bool is_attachment_value(const utils::Value& value) { return attachment_from_value(value) != nullptr; }

// Walks lists and maps to any depth and throws at the first object that is not an attachment.
// Plain values and empty containers pass, and map keys are not checked.
void check_dm_value(const utils::Value& value) {
  if (value.is_list()) {
    for (const auto& item : value.as_list()) check_dm_value(item);
  } else if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) check_dm_value(item);
  } else if (value.is_object() && !is_attachment_value(value)) {
    throw qorv_core::ValueError("Input should be a valid decision value (None, boolean, number, text, "
                                "attachment, map or list), got " + value.repr());
  }
}

namespace detail {

std::string attachment_repr(const AttachmentPtr& attachment) {
  return attachment ? attachment->repr() : std::string("None");
}

// attachment_equal compares these maps, so a field left out here is ignored when two attachments
// are compared. A null pointer gives a null value.
utils::Value attachment_field_map(const AttachmentPtr& a) {
  if (!a) return {};
  utils::AnyMap m;
  if (const auto* uploaded = dynamic_cast<const UploadedAttachment*>(a.get())) {
    m.set("id", uploaded->id);
    m.set("provider", uploaded->provider);
  }
  m.set("data", a->data);
  m.set("filename", a->filename);
  m.set("mime_type", a->mime_type);
  m.set("extension", a->extension);
  // Set even without a URL, so that the key is present in the map of every attachment.
  m.set("url", a->url ? utils::Value(*a->url) : utils::Value());
  m.set("metadata", a->metadata);
  utils::AnyMap providers;
  for (const auto& [provider, options] : a->provider_config) providers.set(provider.str(), options);
  m.set("provider_config", std::move(providers));
  if (a->context_config) {
    const auto& c = *a->context_config;
    utils::ValueList fields(c.fields.begin(), c.fields.end());
    utils::Value keys;
    // Unset metadata_keys stay null, which keeps them apart from an empty list.
    if (c.metadata_keys) keys = utils::ValueList(c.metadata_keys->begin(), c.metadata_keys->end());
    m.set("context_config", utils::AnyMap{{"fields", std::move(fields)},
                                          {"metadata_keys", std::move(keys)},
                                          {"template", c.template_},
                                          {"context_placement", c.context_placement.str()}});
  } else {
    m.set("context_config", nullptr);
  }
  return m;
}

// The pointer test also covers two nulls. The dynamic types have to be compared as well, because
// the map has no entry that tells a URLAttachment from another attachment with equal fields.
bool attachment_equal(const AttachmentPtr& a, const AttachmentPtr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const Attachment& x = *a;
  const Attachment& y = *b;
  return typeid(x) == typeid(y) && attachment_field_map(a) == attachment_field_map(b);
}

AttachmentPtr attachment_from_map(const utils::AnyMap& data) { return Attachment::model_validate(data); }

}  // namespace detail
}  // namespace qorv_zavodizod::schema
