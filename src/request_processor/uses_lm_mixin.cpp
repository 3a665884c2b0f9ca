/*
 * Pulls one named value out of a model's answer, which may arrive as a plain map or as an LMOutput
 * object with structured data. parse_structured_output picks the route by type, and the extract
 * functions do the lookup. A missing key, empty data or an unexpected type does not throw here: it
 * logs a warning and yields the caller's fallback value.
 */
#include "qorv_zavodizod/request_processor/uses_lm_mixin.hpp"

#include <variant>

#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::request_processor::uses_lm_detail {

namespace {

std::string defaulting(const utils::Value& fallback_output) {
  return ". Defaulting to " + fallback_output.repr() + ".";
}

// Empty maps, lists and texts, zero, false and null count as no structured output.
bool counts_as_empty(const schema::LMOutputData& data) {
  if (const auto* text = std::get_if<std::string>(&data)) return text->empty();
  if (const auto* map = std::get_if<utils::AnyMap>(&data)) return map->empty();
  // A null record counts as empty, which lets extract_from_lm_output dereference records without
  // another check.
  if (const auto* record = std::get_if<schema::RecordPtr>(&data)) return *record == nullptr;
  if (const auto* attachment = std::get_if<schema::AttachmentPtr>(&data)) return *attachment == nullptr;
  return false;
}

}  // namespace

const qorv_core::Logger& module_logger() {
  // Created on the first call and kept for the rest of the program, so the returned reference
  // stays valid between calls.
  static const std::shared_ptr<qorv_core::Logger> logger =
      qorv_core::LoggerManager{}.get_logger("qorv_zavodizod.request_processor.uses_lm_mixin");
  return *logger;
}

void check_processor(const LMRequestProcessorPtr& processor) {
  if (!processor)
    throw exceptions::ZavodizodValueError("The LM request processor must not be null. Provide a processor and retry.");
}

utils::Value extract_from_dict(const qorv_core::Logger& logger, const utils::AnyMap& data, std::string_view target_key,
                               const utils::Value& fallback_output) {
  // Presence decides, not content: a key stored with a null value returns that null, not the
  // fallback.
  if (const utils::Value* value = data.find(target_key)) return *value;
  logger.warning("Missing key " + qorv_core::pyrepr::quote(target_key) + " in LM output" + defaulting(fallback_output));
  return fallback_output;
}

utils::Value extract_from_lm_output(const qorv_core::Logger& logger, const schema::LMOutput& lm_output,
                                    std::string_view target_key, const utils::Value& fallback_output) {
  std::optional<schema::LMOutputData> structured = lm_output.structured_output();
  // Tested before the type is examined, so an empty map is reported as missing structured output
  // rather than as a missing key.
  if (!structured || counts_as_empty(*structured)) {
    logger.warning("Missing structured output in LM output" + defaulting(fallback_output));
    return fallback_output;
  }
  if (const auto* map = std::get_if<utils::AnyMap>(&*structured))
    return extract_from_dict(logger, *map, target_key, fallback_output);
  if (const auto* record = std::get_if<schema::RecordPtr>(&*structured)) {
    utils::AnyMap fields = (*record)->field_map();
    // The value is copied into the result before the local field map is destroyed.
    if (const utils::Value* value = fields.find(target_key)) return *value;
  }
  // Reached by a record lacking the field and by data without named fields, such as non-empty
  // text.
  logger.warning("Missing attribute " + qorv_core::pyrepr::quote(target_key) + " in structured output" +
                 defaulting(fallback_output));
  return fallback_output;
}

// Maps are searched directly, without the emptiness test, so an empty map is reported here as a
// missing key.
utils::Value parse_structured_output(const qorv_core::Logger& logger, const utils::Value& lm_output,
                                     std::string_view target_key, const utils::Value& fallback_output) {
  if (lm_output.is_map()) return extract_from_dict(logger, lm_output.as_map(), target_key, fallback_output);
  if (auto output = lm_output.get_object<schema::LMOutput>())
    return extract_from_lm_output(logger, *output, target_key, fallback_output);
  logger.warning("Invalid LM output type: " + lm_output.kind_name() + defaulting(fallback_output));
  return fallback_output;
}

}  // namespace qorv_zavodizod::request_processor::uses_lm_detail
