#include <gtest/gtest.h>

#include "qorv_zavodizod/schema.hpp"

// The entry header exports the attachment records under the schema namespace.
TEST(SchemaEntry, ExportsAttachmentRecords) {
  auto a = qorv_zavodizod::schema::Attachment::from_bytes("hello");
  EXPECT_EQ(a->mime_type, "text/plain");
}
