// Exports all attachment-related classes and constants.
#pragma once

#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/attachment_store.hpp"
#include "qorv_zavodizod/schema/attachment/constants.hpp"
#include "qorv_zavodizod/schema/attachment/helper.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
