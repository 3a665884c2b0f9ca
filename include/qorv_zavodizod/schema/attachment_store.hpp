// Provider-side retrieval store reference as exported by the schema package.
#pragma once

#include "qorv_zavodizod/schema/attachment/attachment_store.hpp"

namespace qorv_zavodizod::schema {
using attachment::AttachmentStore;
}  // namespace qorv_zavodizod::schema
