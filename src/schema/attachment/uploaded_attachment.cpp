/*
 * Reads, dumps and prints records that refer to an attachment by an id and a provider.
 * UploadedAttachment adds these two to the shared Attachment fields, while AttachmentStore holds
 * them with just a metadata map. Input maps go through RecordReader, whose finish call raises the
 * errors gathered so far.
 */
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qorv_core/net/errors.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/schema/attachment/attachment_store.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema::attachment {
namespace {

using utils::AnyMap;
using utils::RecordReader;
namespace conv = utils::conv;

// The JSON form is used only if every value in the map is JSON, which also holds for an empty map.
// One other value switches the whole map to its own repr.
std::string map_repr(const AnyMap& map) {
  const bool json = std::all_of(map.begin(), map.end(), [](const auto& e) { return e.second.is_json(); });
  return qorv_core::pyrepr::quote(json ? qorv_core::get_value_repr(map.to_json()) : map.repr());
}

}  // namespace

// Checks in two passes, first id and provider, then the shared fields, and reports the errors of
// both together in that order.
std::shared_ptr<UploadedAttachment> UploadedAttachment::model_validate(AnyMap input) {
  if (!input.contains(Key::METADATA.value())) input.set(std::string(Key::METADATA.value()), AnyMap{});
  // Only absent keys get a default; a key that is present with a null value is left for
  // validate_fields to judge.
  for (const char* name : {"data", "filename", "mime_type", "extension"})
    if (!input.contains(name)) input.set(name, "");
  std::string id;
  std::string provider;
  std::optional<Fields> fields;
  std::vector<utils::FieldError> errors;
  {
    RecordReader r("UploadedAttachment", input);
    r.field("id", id, conv::string, RecordReader::required);
    r.field("provider", provider, conv::string, RecordReader::required);
    try {
      r.finish();
    } catch (const utils::ValidationError& e) {
      // Kept instead of passed on, so that the second pass still runs.
      errors = e.errors();
    }
  }
  try {
    fields = validate_fields(input, "UploadedAttachment");
  } catch (const utils::ValidationError& e) {
    errors.insert(errors.end(), e.errors().begin(), e.errors().end());
  }
  // Past this line fields is set, because validate_fields either returned or added to errors.
  if (!errors.empty()) throw utils::ValidationError("UploadedAttachment", std::move(errors));
  return std::make_shared<UploadedAttachment>(std::move(id), std::move(provider), std::move(*fields));
}

AnyMap UploadedAttachment::model_dump() const {
  AnyMap out = Attachment::model_dump();
  // These keys are left out even when they hold values. Feeding the dump back into model_validate
  // therefore gives empty strings for them.
  for (const char* name : {"data", "filename", "mime_type", "extension"}) out.erase(name);
  out.set("id", id);
  out.set("provider", provider);
  return out;
}

std::string UploadedAttachment::repr() const {
  using qorv_core::pyrepr::quote;
  return fmt::format("UploadedAttachment(id={}, provider={}, url={}, metadata={})", quote(id), quote(provider),
                     url ? quote(qorv_core::net::redact_url(*url)) : "None", metadata_repr());
}

AttachmentStore AttachmentStore::model_validate(const AnyMap& input) {
  AttachmentStore out;
  RecordReader r("AttachmentStore", input);
  r.field("id", out.id, conv::string, RecordReader::required);
  r.field("provider", out.provider, conv::string, RecordReader::required);
  r.field("metadata", out.metadata, conv::map);
  r.finish();
  return out;
}

AnyMap AttachmentStore::model_dump() const { return {{"id", id}, {"provider", provider}, {"metadata", metadata}}; }

std::string AttachmentStore::repr() const {
  using qorv_core::pyrepr::quote;
  return fmt::format("AttachmentStore(id={}, provider={}, metadata={})", quote(id), quote(provider), map_repr(metadata));
}

}  // namespace qorv_zavodizod::schema::attachment
