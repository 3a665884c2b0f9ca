// BaseEMInvoker's request pipeline: the stages in their fixed order, the traced and retried
// provider call, fusion planning, fusion and truncation.
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_zavodizod/em_invoker/em_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "observability/invoke_span.hpp"
#include "qorv_zavodizod/observability/otel/trace.hpp"
#include "qorv_zavodizod/observability/tracing.hpp"

namespace qorv_zavodizod::em_invoker {

using observability::tracing::SpanAttribute;
using qorv_core::Task;

namespace em_invoker_pipeline {

// Errors the span handler raises as they are; everything else goes through the translator.
bool passes_untranslated(const std::exception_ptr& error) {
  // Cancellation is tested on the pointer first, before the handlers below sort the error by its
  // type.
  if (qorv_core::is_cancellation(error)) return true;
  try {
    // An exception_ptr does not reveal its type, so the error is rethrown and the matching handler
    // gives the answer.
    std::rethrow_exception(error);
  } catch (const exceptions::BaseInvokerError&) {
    return true;
  } catch (const qorv_core::TimeoutError&) {
    return true;
  } catch (const qorv_core::NotImplementedErrorKind&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Byte length of the UTF-8 sequence at `i`; a byte that starts no valid sequence counts as one.
std::size_t char_length(const std::string& text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the length. For 0xE2, the shift by 4 yields 0xE, so n is
  // 3; a stray continuation byte such as 0x82 matches no pattern and counts as 1.
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, which also keeps the loop below
  // from reading past the end.
  if (i + n > text.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

}  // namespace em_invoker_pipeline

namespace pipeline = em_invoker_pipeline;

// Runs the list pipeline on a one-item list and unwraps the result. The false flag tells the
// hyperparameter formatting that the caller passed a single item.
Task<Vector> BaseEMInvoker::invoke(EMContent content, std::optional<JsonObject> hyperparameters,
                                   std::optional<utils::AnyMap> trace_attributes, qorv_core::SpanContext parent_span) {
  std::vector<EMContent> list;
  list.push_back(std::move(content));
  // lock() yields a null pointer instead of throwing when no shared_ptr owns the invoker, unlike
  // shared_from_this().
  return qorv_core::keep_alive(weak_from_this().lock(),
                               _invoke_one(_invoke_pipeline(std::move(list), false, std::move(hyperparameters),
                                                            std::move(trace_attributes), std::move(parent_span))));
}

Task<Vector> BaseEMInvoker::_invoke_one(Task<std::vector<Vector>> pipeline) {
  std::vector<Vector> vectors = co_await std::move(pipeline);
  if (vectors.empty())
    throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
        .message = "The embedding result holds no vector for the item. Retry the request.",
        .class_name = std::string(class_name())});
  co_return std::move(vectors.front());
}

Task<std::vector<Vector>> BaseEMInvoker::invoke(std::vector<EMContent> content,
                                                std::optional<JsonObject> hyperparameters,
                                                std::optional<utils::AnyMap> trace_attributes,
                                                qorv_core::SpanContext parent_span) {
  return qorv_core::keep_alive(weak_from_this().lock(),
                               _invoke_pipeline(std::move(content), true, std::move(hyperparameters),
                                                std::move(trace_attributes), std::move(parent_span)));
}

// Both public overloads end here. The checks, content policy, flattening, truncation and
// formatting all finish before the provider is called, so an error in any of them is thrown
// outside the span, the retries and the translator.
Task<std::vector<Vector>> BaseEMInvoker::_invoke_pipeline(std::vector<EMContent> content, bool is_list_input,
                                                          std::optional<JsonObject> hyperparameters,
                                                          std::optional<utils::AnyMap> trace_attributes,
                                                          qorv_core::SpanContext parent_span) {
  _logger().info("Invoking " + qorv_core::pyrepr::quote(_model_id.to_log_string()));
  const utils::TraceAttributes attributes = utils::validate_trace_attributes(trace_attributes, _logger());
  // The caller's map is used as given (not merged with the defaults); absent takes a copy of them.
  JsonObject call_hyperparameters = hyperparameters ? std::move(*hyperparameters) : default_hyperparameters_;
  // Formatting applies to the defaults as well as to a caller's map, and works on this call's own
  // object, so default_hyperparameters_ is not altered.
  call_hyperparameters = _format_hyperparameters(std::move(call_hyperparameters), is_list_input);

  _validate_content(content);
  content = _enforce_content_policy(std::move(content));
  // Flattening comes before truncation and formatting, so with a fuser each tuple part is handled
  // as an item of its own. The blueprint remembers how to regroup the vectors afterwards.
  auto [flattened, blueprint] = _prepare_vector_fusion(std::move(content));
  // Truncation shortens texts but never adds or drops an item, so the positions in the blueprint
  // still hold.
  flattened = _truncate_input(std::move(flattened));
  // The formatted content lives in this coroutine's frame because _invoke_with_span and its
  // retries only hold references to it.
  const std::vector<FormattedContent> formatted = _format_content(std::move(flattened));

  std::vector<Vector> embeddings =
      co_await _invoke_with_span(formatted, call_hyperparameters, attributes, std::move(parent_span));

  std::exception_ptr error;
  try {
    // Fusion runs after the retried call has returned, so a failing fuser does not repeat the
    // provider request, nor is its error recorded on the provider span.
    embeddings = co_await _fuse_vectors(std::move(embeddings), blueprint);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Cancellation goes on unchanged and never reaches the translator.
    if (qorv_core::is_cancellation(error)) std::rethrow_exception(error);
    std::exception_ptr translated = _translator(error);
    // A different pointer means the translator built a new error. The original is attached as its
    // cause, unless it already carries one, so the root failure is not lost.
    if (translated != error) {
      try {
        std::rethrow_exception(translated);
      } catch (qorv_core::BaseError& e) {
        if (!e.cause()) e.set_cause(error);
        // A bare throw passes on the very object that has just received its cause.
        throw;
      }
    }
    // Reached when the translator handed back the same error, which then leaves as it came.
    std::rethrow_exception(translated);
  }
  co_return embeddings;
}

observability::otel::SpanGuard BaseEMInvoker::_build_invoke_span(const utils::TraceAttributes& trace_attributes,
                                                                 const qorv_core::SpanContext& parent_span) const {
  namespace otel = observability::otel;
  const std::string name = model_name();
  otel::Attributes attributes =
      observability::invoke_span_attributes(trace_attributes, "embeddings", _get_otel_provider_name(), name);
  auto tracer = observability::tracing::get_tracer();
  // The span name is the operation followed by the model, or just "embeddings" when the model name
  // is empty, which avoids a trailing space.
  return otel::SpanGuard(tracer->start_span(name.empty() ? std::string("embeddings") : "embeddings " + name,
                                            otel::SpanKind::CLIENT, std::move(attributes), parent_span));
}

Task<std::vector<Vector>> BaseEMInvoker::_invoke_with_span(const std::vector<FormattedContent>& content,
                                                           const JsonObject& hyperparameters,
                                                           const utils::TraceAttributes& trace_attributes,
                                                           qorv_core::SpanContext parent_span) {
  // Opened before the retry loop, so a single span covers all attempts of the call.
  auto span = _build_invoke_span(trace_attributes, parent_span);
  std::optional<std::vector<Vector>> vectors;
  std::exception_ptr error;
  try {
    // Every attempt's answer is held to one vector per input: fusion and the single-item result
    // read positions in it.
    vectors = co_await qorv_core::retry(
        [this, &content, &hyperparameters]() -> Task<std::vector<Vector>> {
          // The count is checked inside the attempt, so a mismatch reaches the retry logic just as
          // a provider failure does, rather than surfacing after the retries are over.
          std::vector<Vector> answer = co_await _invoke(content, hyperparameters);
          if (answer.size() != content.size())
            throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
                .message = fmt::format("The provider returned {} vectors for {} inputs. Retry the request.",
                                       answer.size(), content.size()),
                .class_name = std::string(class_name())});
          co_return answer;
        },
        retry_config_);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (!pipeline::passes_untranslated(error)) error = _translator(error);
    // The span records the error in its translated form, the same one the caller receives.
    observability::record_span_failure(*span, error);
    std::rethrow_exception(error);
  }
  // With no error stored, the retry has assigned a value, so the optional is filled here.
  co_return std::move(*vectors);
}

// ---- fusion planning and fusion

std::pair<std::vector<EMContent>, FusionBlueprint> BaseEMInvoker::_prepare_vector_fusion(
    std::vector<EMContent> content) const {
  // Without a fuser, tuples stay whole and the blueprint is empty; _fuse_vectors makes the same
  // test and never reads it.
  if (!vector_fuser_) return {std::move(content), FusionBlueprint{}};
  std::vector<EMContent> flattened;
  FusionBlueprint blueprint;
  blueprint.reserve(content.size());
  // Counts the items put into flattened. For "a", ("b", "c"), "d" the flattened list is a, b, c, d
  // and the blueprint is 0, [1, 2], 3.
  std::size_t position = 0;
  for (auto& item : content) {
    if (auto* parts = std::get_if<std::vector<EMContentPart>>(&item)) {
      std::vector<std::size_t> positions;
      for (auto& part : *parts) {
        positions.push_back(position++);
        if (auto* text = std::get_if<std::string>(&part))
          flattened.emplace_back(std::move(*text));
        else
          flattened.emplace_back(std::move(std::get<schema::AttachmentPtr>(part)));
      }
      // An empty tuple adds nothing to flattened but still gets an entry with no positions, so the
      // blueprint keeps one entry per original item.
      blueprint.emplace_back(std::move(positions));
    } else {
      flattened.push_back(std::move(item));
      blueprint.emplace_back(position++);
    }
  }
  return {std::move(flattened), std::move(blueprint)};
}

Task<std::vector<Vector>> BaseEMInvoker::_fuse_vectors(std::vector<Vector> vectors,
                                                       const FusionBlueprint& blueprint) const {
  if (!vector_fuser_) co_return vectors;
  // A position past the end becomes an out_of_range error with both numbers, which
  // _invoke_pipeline then passes to the translator.
  auto at = [&vectors](std::size_t position) -> const Vector& {
    if (position >= vectors.size())
      throw std::out_of_range(
          fmt::format("Fusion position {} lies beyond the {} vectors returned.", position, vectors.size()));
    return vectors[position];
  };
  std::vector<Task<Vector>> calls;
  for (const auto& entry : blueprint) {
    if (const auto* positions = std::get_if<std::vector<std::size_t>>(&entry)) {
      std::vector<Vector> members;
      members.reserve(positions->size());
      // Members are copied because the fuser takes its own list, and vectors must keep its layout
      // for the second pass.
      for (std::size_t position : *positions) members.push_back(at(position));
      calls.push_back(vector_fuser_->fuse(std::move(members)));
    }
  }
  // The fusions run together, and their results are expected in the order of calls, which is the
  // order of the tuple entries in the blueprint.
  std::vector<Vector> fused = co_await qorv_core::parallel_gather(std::move(calls));
  std::vector<Vector> result;
  result.reserve(blueprint.size());
  // Steps through the fused results as tuple entries come up. With the blueprint 0, [1, 2], 3 the
  // output is vectors[0], fused[0], vectors[3], so the caller gets one vector per original item.
  std::size_t next_fused = 0;
  for (const auto& entry : blueprint) {
    if (std::holds_alternative<std::vector<std::size_t>>(entry))
      result.push_back(std::move(fused[next_fused++]));
    else
      result.push_back(std::move(vectors[std::get<std::size_t>(entry)]));
  }
  co_return result;
}

// ---- truncation

std::vector<EMContent> BaseEMInvoker::_truncate_input(std::vector<EMContent> content) const {
  if (!truncation_config_) return content;
  for (auto& item : content) {
    // Attachments match neither branch and pass through untouched.
    if (auto* text = std::get_if<std::string>(&item)) {
      *text = _truncate_string(*text);
    } else if (auto* parts = std::get_if<std::vector<EMContentPart>>(&item)) {
      // Tuples get this far only when there is no fuser, and then each text part is cut on its
      // own, not the tuple as a whole.
      for (auto& part : *parts)
        if (auto* member = std::get_if<std::string>(&part)) *member = _truncate_string(*member);
    }
  }
  return content;
}

// Measures and cuts by UTF-8 character, so a multi-byte character is never split. "héllo" has 6
// bytes and starts at 0, 1, 3, 4, 5; with a limit of 2 the left side is cut at byte 4, leaving
// "lo", and the other side at byte 3, leaving "hé".
std::string BaseEMInvoker::_truncate_string(const std::string& text) const {
  const auto max_length = static_cast<std::size_t>(truncation_config_->max_length);
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t i = 0; i < text.size(); i += pipeline::char_length(text, i)) starts.push_back(i);
  const std::size_t length = starts.size();
  if (length <= max_length) return text;
  if (truncation_config_->truncate_side == schema::TruncateSide::LEFT) {
    _logger().info(fmt::format("Truncating {} characters, keeping the last {} characters.", length, max_length));
    return text.substr(starts[length - max_length]);
  }
  _logger().info(fmt::format("Truncating {} characters, keeping the first {} characters.", length, max_length));
  // The length exceeds max_length here, so this entry exists; it is the byte where the first
  // dropped character begins.
  return text.substr(0, starts[max_length]);
}

}  // namespace qorv_zavodizod::em_invoker
