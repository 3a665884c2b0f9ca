/*
 * Holds a pair of optional token limits and refuses negative ones, whether they arrive as C++
 * values or as entries of a map.
 */
#include "qorv_zavodizod/schema/context_window.hpp"

#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema {

ContextWindow::ContextWindow(std::optional<std::int64_t> in, std::optional<std::int64_t> out)
    : max_input_tokens(in), max_output_tokens(out) {
  // Both limits are checked before anything is thrown, so the pair (-1, -5) reports two field
  // errors at once; zero and an unset limit pass.
  std::vector<utils::FieldError> errors;
  if (in && *in < 0) errors.push_back({"max_input_tokens", "Input should be greater than or equal to 0"});
  if (out && *out < 0) errors.push_back({"max_output_tokens", "Input should be greater than or equal to 0"});
  if (!errors.empty()) throw utils::ValidationError("ContextWindow", std::move(errors));
}

ContextWindow ContextWindow::model_validate(const utils::AnyMap& data) {
  utils::RecordReader r("ContextWindow", data);
  std::optional<std::int64_t> in, out;
  r.nullable("max_input_tokens", in, utils::conv::integer, utils::conv::ge(0));
  r.nullable("max_output_tokens", out, utils::conv::integer, utils::conv::ge(0));
  r.finish();
  return ContextWindow(in, out);
}

}  // namespace qorv_zavodizod::schema
