/*
 * Checks how the average and sum fusers combine several vectors into one, which inputs they
 * refuse, and how `build_vector_fuser` picks a fuser from a name or an enum value. The results and
 * refusals are tables run through one helper, which drives the asynchronous `fuse` call to its
 * end. Error texts are compared in full, so rewording a message means changing it here as well.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/em_invoker/vector_fuser.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace em = qorv_zavodizod::em_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace utils = qorv_zavodizod::utils;
using em::Vector;

// `vectors` is taken by value and captured by reference, so it stays alive until `run_task` hands
// back the result.
Vector fuse(const em::BaseVectorFuser& fuser, std::vector<Vector> vectors) {
  return qorv_test::run_task([&] { return fuser.fuse(vectors); });
}

TEST(VectorFusers, Results) {
  struct Case {
    const char* name;
    std::shared_ptr<em::BaseVectorFuser> fuser;
    std::vector<Vector> vectors;
    Vector expected;
  };
  // The weighted results are divided by the sum of the weights. With weights 3 and 1 the first
  // component is (3*4 + 1*0) / 4 = 3; with 2 and -1 it is (2*4 - 1*2) / 1 = 6. A single vector
  // comes back unchanged whatever its non-zero weight, here 5*1 / 5 = 1.
  const Case cases[] = {
      {"mean", std::make_shared<em::AverageVectorFuser>(), {{1, 2}, {3, 5}}, {2.0, 3.5}},
      {"weighted mean", std::make_shared<em::AverageVectorFuser>(std::vector<double>{3, 1}), {{4, 8}, {0, 4}}, {3, 7}},
      {"negative weight", std::make_shared<em::AverageVectorFuser>(std::vector<double>{2, -1}), {{4, 8}, {2, 4}},
       {6, 12}},
      {"one vector", std::make_shared<em::AverageVectorFuser>(std::vector<double>{5}), {{1, 2}}, {1, 2}},
      {"sum", std::make_shared<em::SumVectorFuser>(), {{1, 2.5}, {3, 4}}, {4.0, 6.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fuse(*c.fuser, c.vectors), c.expected);
  }
  // Kept out of the table because NaN never equals itself, so `EXPECT_EQ` on the whole vector
  // would fail even for the right result.
  EXPECT_TRUE(std::isnan(fuse(em::SumVectorFuser(), {{NAN, 1}, {1, 1}})[0]));
}

TEST(VectorFusers, Refusals) {
  struct Case {
    const char* name;
    std::shared_ptr<em::BaseVectorFuser> fuser;
    std::vector<Vector> vectors;
    std::string message;
  };
  const std::string empty = "Vectors cannot be empty. Provide at least one vector and retry.";
  const std::string dimension =
      "All vectors must have the same dimension. Provide vectors with equal dimensions and retry.";
  auto average = std::make_shared<em::AverageVectorFuser>();
  // The cases also fix the order of the checks. An empty first vector gets the "empty" message,
  // while an empty later one differs in size from the first and gets the dimension message. Having
  // no vectors is reported before a wrong weight count, and an empty weight list has its own
  // message instead of a count of 0 against 2.
  const Case cases[] = {
      {"no vectors", average, {}, empty},
      {"empty first vector", average, {{}, {1}}, empty},
      {"empty later vector", average, {{1, 2}, {}}, dimension},
      {"unequal dimensions", std::make_shared<em::SumVectorFuser>(), {{1, 2}, {1, 2, 3}}, dimension},
      {"weight count", std::make_shared<em::AverageVectorFuser>(std::vector<double>{1.0}), {{1}, {2}},
       "Number of weights (1) must match number of vectors (2). Provide one weight per vector and retry."},
      {"validation before weight count", std::make_shared<em::AverageVectorFuser>(std::vector<double>{1.0}), {},
       empty},
      {"empty weights", std::make_shared<em::AverageVectorFuser>(std::vector<double>{}), {{1}, {2}},
       "The weights must not be empty. Provide one weight per vector and retry."},
      {"weights summing to zero", std::make_shared<em::AverageVectorFuser>(std::vector<double>{1, -1}), {{1}, {2}},
       "The weights sum to zero. Provide weights with a non-zero sum and retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      fuse(*c.fuser, c.vectors);
      // `FAIL` returns from the test, so the remaining cases do not run. An exception of another
      // type is not caught here and fails the test too.
      FAIL() << "no error";
    } catch (const exc::ZavodizodValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(VectorFusers, Builder) {
  EXPECT_EQ(em::build_vector_fuser(std::string("sum"))->class_name(), "SumVectorFuser");
  auto average = std::dynamic_pointer_cast<em::AverageVectorFuser>(em::build_vector_fuser(
      qorv_zavodizod::schema::VectorFuserType::AVERAGE,
      utils::AnyMap{{"weights", utils::ValueList{utils::Value(0.5), utils::Value(0.5)}}}));
  // The cast gives null for any other fuser type, so this must stop the test before `weights` is
  // read.
  ASSERT_NE(average, nullptr);
  EXPECT_EQ(average->weights, (std::vector<double>{0.5, 0.5}));

  try {
    // Names are matched with their letter case: "sum" is accepted above, "SUM" is not.
    em::build_vector_fuser(std::string("SUM"));
    FAIL() << "no error";
  } catch (const exc::ZavodizodValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid vector fuser type: 'SUM'. Valid options: {'average', 'sum'}. Use one of the valid options "
                 "and retry.");
  }
  // The sum fuser takes no weights, so the key itself is refused even though its list is empty.
  // The misspelt "weight" below is refused for the average fuser in the same way, with a
  // `TypeError` and not the value error an unknown name gives.
  EXPECT_THROW(em::build_vector_fuser(std::string("sum"), utils::AnyMap{{"weights", utils::ValueList{}}}),
               qorv_core::TypeError);
  EXPECT_THROW(em::build_vector_fuser(std::string("average"), utils::AnyMap{{"weight", utils::ValueList{}}}),
               qorv_core::TypeError);
}

}  // namespace

}  // namespace QORV_UNITY_ID
