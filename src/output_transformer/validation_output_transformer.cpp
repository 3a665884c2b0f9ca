/*
 * Checks that a complete model output holds the required item types and throws
 * MissingOutputItemError when it does not. The required set is verified as non-empty at
 * construction, and transform() compares it with the types present, demanding all of them or at
 * least one according to the mode. The output itself is returned unmodified.
 */
#include "qorv_zavodizod/output_transformer/validation_output_transformer.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::output_transformer {

namespace {
// Passes the set through so it can be used in the constructors' initializer lists, refusing an
// empty one before the object exists. Without this, ANY could never match and ALL would accept
// everything.
std::set<std::string> checked_output_types(std::set<std::string> output_types) {
  if (output_types.empty())
    throw exceptions::ZavodizodValueError(
        "`output_types` must be a non-empty set of strings. Provide a non-empty set of strings and retry.");
  return output_types;
}
}  // namespace

ValidationOutputTransformer::ValidationOutputTransformer(std::set<std::string> output_types,
                                                         schema::ValidationOutputMode mode)
    : IdentityOutputTransformer(nullptr), output_types(checked_output_types(std::move(output_types))), mode(mode) {}

// Takes the mode as text, as read from a configuration, and converts it while initializing; inside
// the parentheses mode means the parameter, not the member.
ValidationOutputTransformer::ValidationOutputTransformer(std::set<std::string> output_types, std::string_view mode)
    : IdentityOutputTransformer(nullptr),
      output_types(checked_output_types(std::move(output_types))),
      mode(schema::ValidationOutputMode::from_string(mode)) {}

schema::LMOutput& ValidationOutputTransformer::transform(schema::LMOutput& output) {
  // Repeated item types collapse into one entry, since only presence matters. An output without
  // items leaves this empty, so both modes throw.
  std::set<std::string> present_types;
  for (const auto& item : output.outputs) present_types.insert(item.type);

  // std::set iterates in ascending order, which is the order the messages list the types in.
  if (mode == schema::ValidationOutputMode::ALL) {
    std::vector<std::string> missing_types;
    // Needs both ranges sorted, which std::set guarantees. Required {a, b} against present {b, c}
    // leaves {a}, so ALL throws and names only a; the extra c is ignored.
    std::set_difference(output_types.begin(), output_types.end(), present_types.begin(), present_types.end(),
                        std::back_inserter(missing_types));
    if (!missing_types.empty())
      throw exceptions::MissingOutputItemError(
          {.message = fmt::format("The model output is missing required item types: {}. Retry the request, or adjust "
                                  "the prompt so the model returns them.",
                                  fmt::join(missing_types, ", "))});
  }
  if (mode == schema::ValidationOutputMode::ANY) {
    // One shared type is enough: required {a, b} against present {b, c} matches on b. On failure
    // the whole required set is listed, since any of its types would have satisfied the check.
    const bool matched = std::any_of(output_types.begin(), output_types.end(),
                                     [&](const std::string& type) { return present_types.contains(type); });
    if (!matched)
      throw exceptions::MissingOutputItemError(
          {.message = fmt::format("The model output has none of the required item types: {}. Retry the request, or "
                                  "adjust the prompt so the model returns at least one of them.",
                                  fmt::join(output_types, ", "))});
  }
  return output;
}

}  // namespace qorv_zavodizod::output_transformer
