/*
 * Checks that a library error starts from its class's defaults, such as the message and the
 * retryable flag, and that a change made on one instance stays with that instance.
 */
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace qc = qorv_core;

TEST(BaseError, NoneMessageTakesClassDefaultAndCatchesAsStdException) {
  try {
    throw qc::TimeoutError();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The operation timed out.");
    auto* be = dynamic_cast<const qc::BaseError*>(&e);
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(be->class_name(), "TimeoutError");
    EXPECT_TRUE(be->retryable());
    EXPECT_NE(dynamic_cast<const qc::TimeoutErrorKind*>(&e), nullptr);
  }
}

TEST(BaseError, DebugInfoKeepsInsertionOrderOnOverwrite) {
  qc::DebugInfo info{{"b", 1}, {"a", 2}};
  // "b" is already present, so the write changes its value in its old slot: the keys end as b, a,
  // c.
  info.set("b", 3);
  info.set("c", 4);
  std::vector<std::string> keys;
  for (const auto& [k, v] : info) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*info.find("b"), 3);
}

TEST(BaseError, InstanceRecoveryOverridesClassOnly) {
  qc::ValueError a("x"), b("y");
  EXPECT_FALSE(a.retryable());
  // The override goes to a alone; b, of the same class, must still read the class default.
  a.set_recovery({{"retryable", true}, {"retry_after_seconds", 3}});
  EXPECT_TRUE(a.retryable());
  EXPECT_FALSE(b.retryable());
  EXPECT_TRUE(a.class_info().is_a(qc::BaseError::static_class_info()));
}

}  // namespace QORV_UNITY_ID
