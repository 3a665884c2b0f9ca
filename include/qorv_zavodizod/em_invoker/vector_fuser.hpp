// Vector fusers: one vector of the same dimension from the vectors of a multi-part item.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/task.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::em_invoker {

using schema::Vector;

class BaseVectorFuser {
 public:
  virtual ~BaseVectorFuser() = default;

  // Validates the vectors, then fuses them. Never changes its input or the fuser.
  qorv_core::Task<Vector> fuse(std::vector<Vector> vectors) const;

  virtual std::string_view class_name() const = 0;

 protected:
  // Receives only vectors that passed _validate_input.
  virtual qorv_core::Task<Vector> _fuse(const std::vector<Vector>& vectors) const = 0;
  // Throws ZavodizodValueError for no vectors, an empty first vector, or unequal dimensions.
  static void _validate_input(const std::vector<Vector>& vectors);
};

// Element-wise mean, weighted when weights are given.
class AverageVectorFuser final : public BaseVectorFuser {
 public:
  explicit AverageVectorFuser(std::optional<std::vector<double>> weights_ = std::nullopt)
      : weights(std::move(weights_)) {}

  std::string_view class_name() const override { return "AverageVectorFuser"; }

  const std::optional<std::vector<double>> weights;

 protected:
  // A weight count other than the vector count, an empty weight list and weights summing to
  // zero are refused with ZavodizodValueError (the last two would divide by zero).
  qorv_core::Task<Vector> _fuse(const std::vector<Vector>& vectors) const override;
};

// Element-wise sum.
class SumVectorFuser final : public BaseVectorFuser {
 public:
  std::string_view class_name() const override { return "SumVectorFuser"; }

 protected:
  qorv_core::Task<Vector> _fuse(const std::vector<Vector>& vectors) const override;
};

// Fuser types by their text, in map order.
const std::vector<std::pair<schema::VectorFuserType, std::string_view>>& VECTOR_FUSER_TYPE_MAP();

// A new fuser of the type (a member or its exact text) built from the keyword arguments: the
// average fuser takes "weights" (a list of numbers or None), the sum fuser nothing. An unknown
// type throws ZavodizodValueError ("Invalid vector fuser type: ..."); an argument the fuser does
// not take throws qorv_core::TypeError.
std::shared_ptr<BaseVectorFuser> build_vector_fuser(const std::variant<schema::VectorFuserType, std::string>& type_,
                                                    const utils::AnyMap& kwargs = {});

}  // namespace qorv_zavodizod::em_invoker
