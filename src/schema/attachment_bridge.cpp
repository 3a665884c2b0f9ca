// The invocation records' view of the attachment records.
#include <typeinfo>

#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_core/exceptions.hpp"
#include "schema/record_text.hpp"

#if __has_include("qorv_zavodizod/schema/attachment/attachment.hpp")
#define QORV_HAS_ATTACHMENT 1
#include "qorv_zavodizod/schema/attachment.hpp"
#else
#define QORV_HAS_ATTACHMENT 0
#include "qorv_core/exceptions.hpp"
#endif

namespace qorv_zavodizod::schema {

#if QORV_HAS_ATTACHMENT

AttachmentPtr attachment_from_value(const utils::Value& value) {
  if (auto p = value.get_object<Attachment>()) return p;
  if (auto p = value.get_object<attachment::URLAttachment>()) return p;
  if (auto p = value.get_object<attachment::UploadedAttachment>()) return p;
  return nullptr;
}

utils::Value attachment_value(AttachmentPtr attachment) { return utils::Value::object(std::move(attachment)); }

namespace detail {
std::string attachment_repr(const AttachmentPtr& attachment) {
  return attachment ? attachment->repr() : std::string("None");
}
utils::Value attachment_field_map(const AttachmentPtr& attachment) {
  if (!attachment) return {};
  return attachment->field_map();
}
bool attachment_equal(const AttachmentPtr& a, const AttachmentPtr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const Attachment& x = *a;
  const Attachment& y = *b;
  return typeid(x) == typeid(y) && x == y;
}
AttachmentPtr attachment_from_map(const utils::AnyMap& data) {
  return std::make_shared<Attachment>(Attachment::model_validate(data));
}
}  // namespace detail

#else

// Without the attachment records no attachment can exist; these keep the records usable.
AttachmentPtr attachment_from_value(const utils::Value&) { return nullptr; }
utils::Value attachment_value(AttachmentPtr) { return {}; }

namespace detail {
std::string attachment_repr(const AttachmentPtr&) { return "None"; }
utils::Value attachment_field_map(const AttachmentPtr&) { return {}; }
bool attachment_equal(const AttachmentPtr& a, const AttachmentPtr& b) { return a == b; }
AttachmentPtr attachment_from_map(const utils::AnyMap&) {
  throw qorv_core::ValueError("Input should be a valid Attachment");
}
}  // namespace detail

#endif

bool is_attachment_value(const utils::Value& value) { return attachment_from_value(value) != nullptr; }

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

}  // namespace qorv_zavodizod::schema
