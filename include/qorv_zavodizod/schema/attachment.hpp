// Attachment records as exported by the schema package.
#pragma once

#include "qorv_zavodizod/schema/attachment/package.hpp"

namespace qorv_zavodizod::schema {
using attachment::Attachment;
using attachment::AttachmentContextConfig;
using attachment::ContextField;
using attachment::ContextPlacement;
using attachment::UploadedAttachment;
using attachment::URLAttachment;
}  // namespace qorv_zavodizod::schema
