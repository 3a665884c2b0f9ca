#include <gtest/gtest.h>

#include "qorv_zavodizod/schema.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

// The entry header exports the attachment records under the schema namespace.
TEST(SchemaEntry, ExportsAttachmentRecords) {
  auto a = qorv_zavodizod::schema::Attachment::from_bytes("hello");
  EXPECT_EQ(a->mime_type, "text/plain");
}

}  // namespace QORV_UNITY_ID
