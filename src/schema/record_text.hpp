// Text forms shared by the invocation records.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema::detail {

using FieldReprs = std::vector<std::pair<std::string_view, std::string>>;

// Name(a=1, b='x')
std::string record_repr(std::string_view name, const FieldReprs& fields);
// a=1 b='x'
std::string record_str(const FieldReprs& fields);

// Chunk(id='..', content='..', metadata={..}, score=None)
std::string chunk_repr(const qorv_core::Chunk& chunk);
utils::AnyMap chunk_field_map(const qorv_core::Chunk& chunk);

// The attachment record's own forms and equality.
std::string attachment_repr(const AttachmentPtr& attachment);
utils::Value attachment_field_map(const AttachmentPtr& attachment);
bool attachment_equal(const AttachmentPtr& a, const AttachmentPtr& b);
// The attachment built from an attachment's field map by the attachment record's validation.
AttachmentPtr attachment_from_map(const utils::AnyMap& data);

}  // namespace qorv_zavodizod::schema::detail
