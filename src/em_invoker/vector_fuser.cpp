/*
 * Combines several vectors of equal length into one, as a plain or weighted average or as a sum.
 * Callers use fuse, which validates the input and then runs the derived class's _fuse; the _fuse
 * methods rely on that check and read the first vector without testing for it. build_vector_fuser
 * creates a fuser from a type and its settings.
 */
#include "qorv_zavodizod/em_invoker/vector_fuser.hpp"

#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "utils/settings_reader.hpp"

namespace qorv_zavodizod::em_invoker {

using exceptions::ZavodizodValueError;
using qorv_core::Task;

// Taking the vectors by value puts them in the coroutine's frame, so the reference passed to _fuse
// stays valid while it is awaited.
Task<Vector> BaseVectorFuser::fuse(std::vector<Vector> vectors) const {
  _validate_input(vectors);
  co_return co_await _fuse(vectors);
}

void BaseVectorFuser::_validate_input(const std::vector<Vector>& vectors) {
  // Testing only the first vector for emptiness is enough, because the loop below requires the
  // others to match its length.
  if (vectors.empty() || vectors.front().empty())
    throw ZavodizodValueError("Vectors cannot be empty. Provide at least one vector and retry.");
  const std::size_t dimension = vectors.front().size();
  for (const auto& vector : vectors)
    if (vector.size() != dimension)
      throw ZavodizodValueError(
          "All vectors must have the same dimension. Provide vectors with equal dimensions and retry.");
}

Task<Vector> AverageVectorFuser::_fuse(const std::vector<Vector>& vectors) const {
  const std::size_t dimension = vectors.front().size();
  Vector result(dimension, 0.0);
  // Unset weights mean a plain average: (1, 2) and (3, 4) give (2, 3).
  if (!weights) {
    for (const auto& vector : vectors)
      for (std::size_t j = 0; j < dimension; ++j) result[j] += vector[j];
    for (double& x : result) x /= static_cast<double>(vectors.size());
    co_return result;
  }
  if (weights->empty())
    throw ZavodizodValueError("The weights must not be empty. Provide one weight per vector and retry.");
  // Checked on each call, as the number of vectors is unknown when the fuser is built.
  if (weights->size() != vectors.size())
    throw ZavodizodValueError(fmt::format(
        "Number of weights ({}) must match number of vectors ({}). Provide one weight per vector and retry.",
        weights->size(), vectors.size()));
  double total = 0.0;
  for (double w : *weights) total += w;
  // Weights of 1 and -1 end here instead of dividing by zero below.
  if (total == 0.0)
    throw ZavodizodValueError("The weights sum to zero. Provide weights with a non-zero sum and retry.");
  for (std::size_t i = 0; i < vectors.size(); ++i)
    for (std::size_t j = 0; j < dimension; ++j) result[j] += (*weights)[i] * vectors[i][j];
  // Weights need not add up to one: 1 and 3 applied to (0) and (4) give 12 / 4 = 3.
  for (double& x : result) x /= total;
  co_return result;
}

Task<Vector> SumVectorFuser::_fuse(const std::vector<Vector>& vectors) const {
  Vector result(vectors.front().size(), 0.0);
  for (const auto& vector : vectors)
    for (std::size_t j = 0; j < result.size(); ++j) result[j] += vector[j];
  co_return result;
}

const std::vector<std::pair<schema::VectorFuserType, std::string_view>>& VECTOR_FUSER_TYPE_MAP() {
  static const std::vector<std::pair<schema::VectorFuserType, std::string_view>> map{
      {schema::VectorFuserType::AVERAGE, "AverageVectorFuser"},
      {schema::VectorFuserType::SUM, "SumVectorFuser"},
  };
  return map;
}

std::shared_ptr<BaseVectorFuser> build_vector_fuser(const std::variant<schema::VectorFuserType, std::string>& type_,
                                                    const utils::AnyMap& kwargs) {
  // Both forms of the argument become text, so they share one validation path.
  const std::string_view text = std::holds_alternative<std::string>(type_)
                                    ? std::string_view(std::get<std::string>(type_))
                                    : std::get<schema::VectorFuserType>(type_).value();
  const auto type = schema::VectorFuserType::try_from_string(text);
  if (!type) {
    std::vector<std::string> options;
    for (const auto& [member, name] : VECTOR_FUSER_TYPE_MAP()) options.emplace_back(member.value());
    throw ZavodizodValueError("Invalid vector fuser type: " + qorv_core::pyrepr::quote(text) +
                              ". Valid options: " + qorv_core::pyrepr::text_set_repr(options) +
                              ". Use one of the valid options and retry.");
  }
  if (*type == schema::VectorFuserType::SUM) {
    // Nothing is read before finish(), so any setting is refused, weights included.
    utils::SettingsReader(kwargs, "SumVectorFuser()").finish();
    return std::make_shared<SumVectorFuser>();
  }
  utils::SettingsReader in(kwargs, "AverageVectorFuser()");
  std::optional<std::vector<double>> weights;
  if (auto list = in.optional_list("weights")) {
    // Set before the loop so that an empty list stays distinct from no list: _fuse refuses the
    // former and averages plainly for the latter.
    weights.emplace();
    for (const auto& w : *list) {
      if (!w.is_number()) throw qorv_core::TypeError("AverageVectorFuser() weights must be numbers.");
      weights->push_back(w.as_number());
    }
  }
  in.finish();
  return std::make_shared<AverageVectorFuser>(std::move(weights));
}

}  // namespace qorv_zavodizod::em_invoker
