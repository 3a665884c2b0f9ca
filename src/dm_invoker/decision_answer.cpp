#include "dm_invoker/decision_answer.hpp"

#include <charconv>
#include <cstdint>
#include <exception>
#include <string>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::dm_invoker::decision_answer {

namespace json = boost::json;
namespace zs = ::qorv_zavodizod::schema;
using utils::AnyMap;
using utils::Value;

// A score level written as JSON object key: strictly decimal digits with an optional sign.
std::int64_t parse_level(const std::string& key) {
  std::int64_t level = 0;
  const char* begin = key.data();
  const char* end = begin + key.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, level);
  if (begin == end || ec != std::errc() || ptr != end)
    throw qorv_core::ValueError("invalid literal for int() with base 10: " + qorv_core::pyrepr::quote(key));
  return level;
}

zs::DMAnswer from_json(const json::value& answer) {
  if (!answer.is_object())
    throw exceptions::ZavodizodTypeError("The decisions answer is not an object. Retry the request.");
  const json::object& fields = answer.get_object();
  const json::value* type = fields.if_contains("type");
  const std::string type_text = type != nullptr && type->is_string() ? std::string(type->get_string()) : "";
  if (type_text != zs::DMQuestionType::NOUL.str() && type_text != zs::DMQuestionType::CHOICE.str() &&
      type_text != zs::DMQuestionType::SCORE.str()) {
    const std::string shown = type != nullptr ? Value(*type).repr() : std::string(qorv_core::pyrepr::kNone);
    const auto failure = std::make_exception_ptr(qorv_core::ValueError(shown + " is not a valid DMQuestionType"));
    throw exceptions::ZavodizodValueError("The decisions answer has an unknown type. Retry the request.",
                                          {.debug_info = {}, .error = failure});
  }
  AnyMap data = AnyMap::from_json(fields);
  if (type_text == zs::DMQuestionType::NOUL.str()) return zs::NoulAnswer::model_validate(data);
  if (type_text == zs::DMQuestionType::CHOICE.str()) return zs::ChoiceAnswer::model_validate(data);

  // Score levels arrive as object keys (text) and become integers before validation.
  std::optional<Value> legend_map;
  std::optional<Value> probability_map;
  if (const Value* v = data.find("legend")) legend_map = *v;
  if (const Value* v = data.find("probabilities")) probability_map = *v;
  data.erase("legend");
  data.erase("probabilities");
  const zs::ScoreAnswer checked = zs::ScoreAnswer::model_validate(data);
  std::vector<std::pair<std::int64_t, zs::DMValue>> legend;
  std::vector<std::pair<std::int64_t, double>> probabilities;
  if (legend_map) {
    if (!legend_map->is_map()) throw qorv_core::TypeError("legend must be an object");
    for (const auto& [key, value] : legend_map->as_map()) legend.emplace_back(parse_level(key), value);
  }
  if (probability_map) {
    if (!probability_map->is_map()) throw qorv_core::TypeError("probabilities must be an object");
    for (const auto& [key, value] : probability_map->as_map()) {
      const std::int64_t level = parse_level(key);
      if (!value.is_number()) throw qorv_core::TypeError("a probability must be a number");
      probabilities.emplace_back(level, value.as_number());
    }
  }
  return zs::ScoreAnswer(checked.score, checked.confidence, std::move(legend), std::move(probabilities));
}

}  // namespace qorv_zavodizod::dm_invoker::decision_answer
