// BaseLMInvoker's request pipeline: input processing, one traced model call, the tool-call loop,
// and the context-window and token-count requests.
#include <algorithm>
#include <chrono>
#include <limits>

#include "qorv_core/concurrency.hpp"
#include "qorv_zavodizod/input_transformer/input_transformer_chain.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/observability/tracing.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/utils/validation.hpp"
#include "lm_invoker/caller_emitter.hpp"
#include "observability/invoke_span.hpp"
#include "wire.hpp"

namespace qorv_zavodizod::lm_invoker {

using exceptions::ZavodizodValueError;
using observability::tracing::SpanAttribute;
using qorv_core::Task;
using qorv_core::pyrepr::quote;
using schema::LMOutput;
using schema::Message;
using schema::MessageContent;

namespace {

// A tool's result as the text sent back to the model; a text passes unchanged.
std::string tool_output_text(const boost::json::value& output) {
  // Without this branch a plain text would also pass through repr(), which is meant for structured
  // values.
  if (output.is_string()) return std::string(output.as_string());
  return utils::Value(output).repr();
}

// A kept output payload as a message content.
std::optional<MessageContent> payload_content(const schema::LMOutputData& payload) {
  // Text, thinking, tool calls and attachments keep their own type, so they can be sent back as
  // what they are. Other payloads are reduced to what output_data_repr gives for them.
  if (const auto* text = std::get_if<std::string>(&payload)) return *text;
  if (const auto* thinking = std::get_if<schema::Thinking>(&payload)) return *thinking;
  if (const auto* tool_call = std::get_if<schema::ToolCall>(&payload)) return *tool_call;
  if (const auto* attachment = std::get_if<schema::AttachmentPtr>(&payload)) return *attachment;
  return schema::output_data_repr(payload);
}

// Measured on the steady clock, so a change of the system time during a call cannot distort the
// duration or make it negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Input processing

std::pair<std::vector<Message>, JsonObject> BaseLMInvoker::_process_input(const schema::LMInput& messages,
                                                                           const std::optional<JsonObject>& config) {
  std::vector<Message> processed = schema::to_messages(messages);
  // Transformers run first, so validation, the content policy and the attachment context all see
  // the messages as they will be sent. Validating earlier would miss what a transformer adds.
  processed = input_transformer::InputTransformerChain::from_configs(input_transformers_)->transform(std::move(processed));
  _validate_messages(processed);
  processed = _apply_content_policy(std::move(processed));
  // Comes after the policy, so context is derived from the attachments the policy returned and not
  // from the ones passed in.
  processed = _apply_attachment_context(std::move(processed));
  auto [handled, runtime_config] = _handle_system_message(std::move(processed));

  // Settings derived from the tools and the schema are laid over what the system message produced,
  // and win on an equal key.
  for (const auto& entry : _builtin_config) runtime_config[entry.key()] = entry.value();

  // A config given for the call replaces the default hyperparameters entirely. An empty object
  // counts as given and so switches the defaults off, which _run_count_input_tokens makes use of.
  const JsonObject& user_config = config ? *config : default_config_;
  // Required values form the base and the caller's values are written over them: required {"n": 1}
  // with user {"n": 2} gives {"n": 2}, while required keys the caller leaves out remain.
  JsonObject user_defined_config = info_->required_config;
  for (const auto& entry : user_config) user_defined_config[entry.key()] = entry.value();

  // Has to be collected before the final merge; afterwards each user key would be found in
  // runtime_config and reported.
  std::vector<std::string> overlap;
  for (const auto& entry : user_defined_config)
    if (runtime_config.contains(entry.key())) overlap.emplace_back(entry.key());
  if (!overlap.empty())
    _logger().warning("The following config keys will overwrite the builtin config: " +
                      qorv_core::pyrepr::text_set_repr(overlap) +
                      ". Please note that this may alter the behavior defined during init time.");

  // User values win over all earlier layers. With built-in {"tools": A} and user {"tools": B, "n":
  // 2}, the warning names "tools" and the result is {"tools": B, "n": 2}.
  for (const auto& entry : user_defined_config) runtime_config[entry.key()] = entry.value();
  return {std::move(handled), std::move(runtime_config)};
}

// Rebuilds each message from what the policy returns for its contents, keeping role, metadata and
// the order and number of contents. An exception from the policy passes through and ends the
// request before the model is called.
std::vector<Message> BaseLMInvoker::_apply_content_policy(std::vector<Message> messages) const {
  if (!content_policy_) return messages;
  std::vector<Message> result;
  result.reserve(messages.size());
  for (const auto& message : messages) {
    Message copy{message.role, {}, message.metadata};
    copy.contents.reserve(message.contents.size());
    for (const auto& content : message.contents) copy.contents.push_back(content_policy_->enforce_message_content(content));
    result.push_back(std::move(copy));
  }
  return result;
}

// Expands each attachment of a user message into its context contents, in place. If an attachment
// yields the text "a" followed by itself, a message holding [question, attachment] becomes
// [question, "a", attachment].
std::vector<Message> BaseLMInvoker::_apply_attachment_context(std::vector<Message> messages) const {
  std::vector<Message> result;
  result.reserve(messages.size());
  for (auto& message : messages) {
    const bool has_attachment = std::any_of(message.contents.begin(), message.contents.end(), [](const auto& c) {
      return std::holds_alternative<schema::AttachmentPtr>(c);
    });
    // Messages of other roles and those without attachments are moved over whole, which saves
    // rebuilding them.
    if (message.role != schema::MessageRole::USER || !has_attachment) {
      result.push_back(std::move(message));
      continue;
    }
    Message copy{message.role, {}, message.metadata};
    for (const auto& content : message.contents) {
      const auto* attachment = std::get_if<schema::AttachmentPtr>(&content);
      // A null attachment pointer is kept as it stands, since asking it for its context would
      // dereference null.
      if (attachment == nullptr || !*attachment) {
        copy.contents.push_back(content);
        continue;
      }
      for (auto& item : (*attachment)->to_context_contents()) {
        if (auto* text = std::get_if<std::string>(&item)) {
          copy.contents.emplace_back(std::move(*text));
        } else {
          const auto& shown = std::get<std::shared_ptr<const schema::Attachment>>(item);
          // When the item is the attachment itself, the message's own pointer is reused and no
          // cast is needed. A different attachment comes back as a pointer to const, whereas
          // message contents hold non-const pointers, hence the const_pointer_cast.
          if (shown.get() == attachment->get())
            copy.contents.emplace_back(*attachment);
          else
            copy.contents.emplace_back(std::const_pointer_cast<schema::Attachment>(shown));
        }
      }
    }
    result.push_back(std::move(copy));
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// One traced model call

std::string BaseLMInvoker::_error_type_name(const std::exception_ptr& error) {
  return observability::error_type_name(error);
}

observability::otel::SpanGuard BaseLMInvoker::_build_invoke_span(bool stream,
                                                                 const utils::TraceAttributes& trace_attributes,
                                                                 const qorv_core::SpanContext& parent_span) const {
  namespace otel = observability::otel;
  const auto name = model_name();
  // A model name that is missing and one that is empty are treated alike: the span is called plain
  // "chat" and gets no model attribute. With the name "m1" it is called "chat m1".
  const bool named = name && !name->empty();
  // Kept in a lambda so that the attributes are only built on the paths that use them; with
  // tracing off, a call does not pay for them.
  auto attributes = [&] {
    otel::Attributes attributes =
        observability::invoke_span_attributes(trace_attributes, "chat", _get_otel_provider_name(), {});
    observability::put_attribute(attributes, SpanAttribute::REQUEST_STREAM, stream);
    if (named) observability::put_attribute(attributes, SpanAttribute::REQUEST_MODEL, *name);
    return attributes;
  };
  auto tracer = observability::tracing::get_tracer();
  std::string span_name = named ? "chat " + *name : std::string("chat");
  if (tracer->enabled())
    return otel::SpanGuard(tracer->start_span(std::move(span_name), otel::SpanKind::CLIENT, attributes(), parent_span));
  // Nothing records: the span only carries the parent's context on. One that records all the same
  // (a provider installed meanwhile) gets the attributes set.
  std::shared_ptr<otel::Span> span = tracer->start_span(std::move(span_name), otel::SpanKind::CLIENT, {}, parent_span);
  if (span->is_recording())
    for (auto& [key, value] : attributes()) span->set_attribute(key, std::move(value));
  return otel::SpanGuard(std::move(span));
}

// One span covers the whole call with all its retries, so several attempts show up as a single
// model call. messages and config are taken by reference and must outlive the returned task; the
// callers keep them in their own coroutine frames while they await it.
Task<LMOutput> BaseLMInvoker::_invoke_with_span(std::vector<Message>& messages, const JsonObject& config,
                                                std::shared_ptr<qorv_core::EventEmitter> event_emitter,
                                                const observability::LMTraceContext& trace_context,
                                                qorv_core::SpanContext parent_span) {
  // A non-null emitter is the sole sign of streaming, here and in _invoke_single, so passing null
  // is how a caller switches it off.
  const bool stream = event_emitter != nullptr;
  auto span = _build_invoke_span(stream, trace_context.trace_attributes(), parent_span);
  std::shared_ptr<observability::LMStreamTraceState> stream_trace;
  if (stream) stream_trace = std::make_shared<observability::LMStreamTraceState>(span.get());

  // A span that records nothing takes no content; where their capture is on, the tool definitions
  // and output parts are still formatted, so that those left out are logged whatever the tracer.
  const bool recording = span->is_recording();
  const auto& capture = trace_context.trace_config();
  if (recording) span_setter_->set_system_instructions(*span, trace_context, messages);
  if (recording || capture.tool_definitions) {
    // Callable tools come first, then native ones, each group in its configured order.
    std::vector<schema::LMTool> definitions;
    definitions.reserve(tools_.size() + native_tools_.size());
    for (const auto& tool : tools_) definitions.emplace_back(tool);
    for (const auto& tool : native_tools_) definitions.emplace_back(tool);
    span_setter_->set_tool_definitions(*span, trace_context, definitions);
  }
  if (recording) span_setter_->set_input_content(*span, trace_context, messages);

  // Events handed to the caller cannot be taken back: a streamed attempt that failed after
  // delivering one is not repeated, so the caller never receives the same text twice.
  std::shared_ptr<qorv_core::EventEmitter> attempt_emitter;
  // A copy for this call alone: the stricter retry rule below must not reach retry_config_, which
  // other calls of the same invoker use.
  qorv_core::RetryConfig attempt_config = retry_config_;
  if (stream) {
    // Created once for all attempts, so an event delivered in any of them counts against every
    // later retry.
    auto watch = std::make_shared<CallerEmitter>(event_emitter);
    // With no retries configured there is nothing to hold back, and the original rule can stay.
    if (retry_config_.max_retries > 0)
      attempt_config.retry_on_exceptions = {[this, watch](const std::exception_ptr& e) {
        // Both conditions must hold: nothing has reached the caller yet, and the invoker's own
        // rule would retry this error. With two retries allowed, an attempt that breaks off before
        // its first event is repeated, while one that breaks off after it ends the call with its
        // error.
        return !watch->delivered() && qorv_core::retries_error(retry_config_, e);
      }};
    // The retry rule has already captured its own shared pointer, so moving this one away does not
    // disturb it.
    attempt_emitter = std::move(watch);
  }

  std::optional<LMOutput> output;
  std::exception_ptr error;
  try {
    // The lambda may hold references to locals because this coroutine stays suspended, with its
    // frame intact, until the retry has finished. Each attempt calls _invoke_single afresh.
    output = co_await qorv_core::retry(
        [this, &messages, &config, &attempt_emitter, &stream_trace] {
          return _invoke_single(messages, config, attempt_emitter, stream_trace);
        },
        std::move(attempt_config));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // What the caller's own code raised leaves as it was raised.
    error = qorv_core::unwrap_caller_error(std::move(error));
    // Recorded before the rethrow, and after unwrapping, so the span shows the same error that the
    // caller receives.
    observability::record_span_failure(*span, error);
    std::rethrow_exception(error);
  }

  // Only reached on success, so output holds a value here and in the steps below.
  if (recording || capture.has_output_capture_enabled())
    span_setter_->set_output_content(*span, trace_context, *output);
  if (recording) {
    span_setter_->set_usage(*span, *output);
    span_setter_->set_response_metadata(*span, *output);
  }
  // The explicit move is needed because the value sits inside an optional; naming *output alone
  // would copy it.
  co_return std::move(*output);
}

// Performs one attempt: prepare, format, call the model, then run the output transformers. All of
// it repeats on a retry, so an error in preparing or transforming falls under the retry rule as
// well.
Task<LMOutput> BaseLMInvoker::_invoke_single(const std::vector<Message>& messages, const JsonObject& config,
                                             std::shared_ptr<qorv_core::EventEmitter> event_emitter,
                                             std::shared_ptr<observability::LMStreamTraceState> stream_trace) {
  const bool stream = event_emitter != nullptr;
  // Declared outside the block so that it survives, while the prepared messages are released
  // before the model call begins.
  WireMessages formatted;
  {
    // Only the wire form is kept for the call.
    const std::vector<Message> prepared = co_await _prepare_messages(messages);
    formatted = _format_messages(prepared);
  }
  output_transformer::OutputTransformerChain::FirstChunkCallback callback;
  // The lambda owns a share of the trace state, so the state lives as long as the chain may still
  // report a first chunk.
  if (stream_trace) callback = [stream_trace] { stream_trace->record_first_chunk(); };
  // Built anew for each attempt, so that whatever a failed attempt left in a transformer does not
  // flow into the next one.
  auto transformer_chain =
      output_transformer::OutputTransformerChain::from_configs(output_transformers_, event_emitter, std::move(callback));
  // Without streaming the model call gets no streamer, but the chain is still needed: it
  // transforms the finished output further down.
  output_transformer::OutputTransformerChain* streamer = stream ? transformer_chain.get() : nullptr;
  // Placed directly before the model call, so preparing and formatting do not count towards the
  // time to the first chunk. A retry starts the measurement again.
  if (stream_trace) stream_trace->start_request();
  LMOutput output = co_await _invoke(formatted, config, streamer, stream);
  // An output-check failure raised without a class name names this invoker.
  std::exception_ptr stamped;
  try {
    transformer_chain->transform(output);
  } catch (const exceptions::MissingOutputItemError& e) {
    // An error that already names a class is passed on as it is, so the name closest to the cause
    // is kept.
    if (!e.invoker_class_name().empty()) throw;
    // The replacement carries over the message and adds the class name; it is thrown after the
    // handler has been left.
    stamped = std::make_exception_ptr(exceptions::MissingOutputItemError(
        {.message = e.message(), .class_name = std::string(class_name()), .debug_info = {}, .error = nullptr}));
  }
  if (stamped) std::rethrow_exception(stamped);
  co_return output;
}

// ---------------------------------------------------------------------------------------------
// Invocation and the tool-call loop

Message BaseLMInvoker::_build_tool_call_message(const LMOutput& lm_output) const {
  std::vector<MessageContent> contents;
  for (const auto& item : lm_output.outputs) {
    // Only thinking, text and tool calls are played back to the model, in their original order.
    // Outputs of the types thinking, something else and tool call thus give a message with two
    // contents.
    if (item.type != schema::LMOutputType::THINKING.str() && item.type != schema::LMOutputType::TEXT.str() &&
        item.type != schema::LMOutputType::TOOL_CALL.str())
      continue;
    if (auto content = payload_content(item.output)) contents.push_back(std::move(*content));
  }
  return Message::assistant(std::move(contents));
}

// Arguments are taken by value because a coroutine keeps only its own parameters alive, and
// several of these tasks run side by side.
Task<Message> BaseLMInvoker::_invoke_tool(schema::ToolCall tool_call, qorv_core::CallContext context) {
  // Keeps the invoker alive while the tool runs. It requires an invoker owned by a shared_ptr;
  // otherwise std::bad_weak_ptr is thrown.
  auto self = shared_from_this();
  // Looks the tool up at the moment it runs, so a set_tools call made since the model was asked
  // can change which tool is found, or whether one is.
  auto found = _tool_dict.find(tool_call.name);
  if (found == _tool_dict.end())
    throw ZavodizodValueError("Tool " + quote(tool_call.name) +
                              " not found in the tool dictionary. Add the tool to the tools list and retry.");
  // A copy, so replacing the tools meanwhile cannot pull the running tool away.
  const qorv_core::Tool tool = found->second;
  const boost::json::value output = co_await tool.invoke(tool_call.args.to_json(), context);
  // The result carries the id of its call, which is what lets the model match answers to calls
  // when it made several at once.
  co_return Message::user(MessageContent{schema::ToolResult{.id = tool_call.id, .output = tool_output_text(output)}});
}

// Alternates between running the requested tools and asking the model again, until an answer has
// no tool calls or the budget is used up. runtime_messages grows with each round, so every model
// call sees the whole exchange so far.
Task<LMOutput> BaseLMInvoker::_run_tool_loop(LMOutput output, std::vector<Message>& runtime_messages,
                                             const JsonObject& runtime_config,
                                             std::shared_ptr<qorv_core::EventEmitter> event_emitter,
                                             const observability::LMTraceContext& trace_context,
                                             qorv_core::CallContext tool_context, long long max_calls) {
  // Starts at 1 because the output passed in already cost one model call. With max_calls of 3, at
  // most two more follow.
  int lm_calls = 1;

  while (true) {
    std::vector<schema::ToolCall> tool_calls = output.tool_calls();
    // When the budget ends the loop, the output is returned with its tool calls still in it, and
    // those tools are not run.
    if (tool_calls.empty() || lm_calls >= max_calls) break;

    Message tool_call_message = _build_tool_call_message(output);
    std::vector<Task<Message>> runs;
    runs.reserve(tool_calls.size());
    // Moving the calls out is fine because this is a local vector and the message recording them
    // has been built from output already.
    for (auto& tool_call : tool_calls) runs.push_back(_invoke_tool(std::move(tool_call), tool_context));
    std::vector<Message> tool_result_messages = co_await qorv_core::parallel_gather(std::move(runs));

    // Added only after all tools have finished, so a failing tool leaves the history as it was.
    // The assistant's message with the calls has to stand before the results that answer them.
    runtime_messages.push_back(std::move(tool_call_message));
    for (auto& message : tool_result_messages) runtime_messages.push_back(std::move(message));

    LMOutput new_output =
        co_await _invoke_with_span(runtime_messages, runtime_config, event_emitter, trace_context, tool_context.span);

    // Keeps a running total: usage of 10 and then 5 gives 15, and a further call adds to the 15
    // because new_output becomes output. If either side has no usage, nothing is added and the new
    // output keeps what it reported itself.
    if (output.token_usage && new_output.token_usage) new_output.token_usage = *new_output.token_usage + *output.token_usage;

    const utils::Value* status = output.metadata.find(SpanAttribute::USAGE_STATUS);
    // An invalid usage status is passed on from round to round. Once one call's usage cannot be
    // relied on, a sum over the calls would mislead, so the total is dropped even if the latest
    // call reported its own.
    if (status != nullptr && *status == utils::Value(OutputType::INVALID)) {
      new_output.token_usage.reset();
      // A status set by the new call itself is kept; the earlier one only fills a gap. The reason
      // below follows the same rule.
      if (!new_output.metadata.contains(SpanAttribute::USAGE_STATUS))
        new_output.metadata.set(std::string(SpanAttribute::USAGE_STATUS), utils::Value(OutputType::INVALID));
      const utils::Value* reason = output.metadata.find(SpanAttribute::USAGE_INVALID_REASON);
      // Null and empty texts, maps and lists count as no reason, so no blank entry is carried into
      // the final output.
      const bool reason_given = reason != nullptr && !reason->is_null() &&
                                !(reason->is_string() && reason->as_string().empty()) &&
                                !(reason->is_map() && reason->as_map().empty()) &&
                                !(reason->is_list() && reason->as_list().empty());
      if (reason_given && !new_output.metadata.contains(SpanAttribute::USAGE_INVALID_REASON))
        new_output.metadata.set(std::string(SpanAttribute::USAGE_INVALID_REASON), *reason);
    }

    output = std::move(new_output);
    ++lm_calls;
  }

  co_return output;
}

// Takes its arguments by value and moves them into the coroutine, so the caller need not keep them
// until the task is awaited. The owning pointer given to keep_alive covers the invoker itself.
Task<LMOutput> BaseLMInvoker::invoke(schema::LMInput messages, InvokeArgs args) {
  return qorv_core::keep_alive(weak_from_this().lock(), _run_invoke(std::move(messages), std::move(args)));
}

Task<LMOutput> BaseLMInvoker::_run_invoke(schema::LMInput messages, InvokeArgs args) {
  // Checked inside the coroutine, so a bad budget is reported through the task and not at the call
  // to invoke.
  if (args.max_calls < 1)
    throw ZavodizodValueError("`max_calls` cannot be lower than 1. Set `max_calls` to 1 or higher and retry.");

  const qorv_core::CaptureContext capture =
      qorv_core::capture_content(args.capture_context, args.trace_config.value_or(TraceConfig{}));
  utils::TraceAttributes trace_attributes = utils::validate_trace_attributes(args.trace_attributes, _logger());
  auto trace_config = observability::get_lm_trace_content_config(capture);
  // The system message is read from the caller's original input, before _process_input may
  // transform it or take it out of the list.
  const observability::LMTraceContext trace_context(std::move(trace_attributes), std::move(trace_config),
                                                    _get_system_message(messages));

  // With a response schema or the image generation tool, the emitter is replaced by null. The call
  // then runs without streaming, and the caller gets only the finished output.
  const bool prevent_streaming =
      wire::has_response_schema(response_schema_) || _has_native_tool(schema::NativeToolType::IMAGE_GENERATION);
  std::shared_ptr<qorv_core::EventEmitter> event_emitter = prevent_streaming ? nullptr : args.event_emitter;

  // The level is asked first so that the id text is not built when nobody will see it.
  if (const qorv_core::Logger& log = _logger(); log.is_enabled_for(qorv_core::LogLevel::info))
    log.info("Invoking " + quote(_model_id.to_log_string()));
  // Taken before the input is processed, so the reported duration also covers the transformers,
  // retries and tool runs.
  const auto start_time = std::chrono::steady_clock::now();

  // Both results live in this coroutine's frame, which is what allows the calls below to take them
  // by reference.
  auto [runtime_messages, runtime_config] = _process_input(messages, args.hyperparameters);
  // The processed copies are what the calls use; the caller's input is not held while they run.
  messages = {};
  args.hyperparameters.reset();

  LMOutput output =
      co_await _invoke_with_span(runtime_messages, runtime_config, event_emitter, trace_context, args.parent_span);
  // Tools run between model calls, so what they start is a child of the caller's span, and they
  // keep this invocation's capture scope.
  if (args.max_calls > 1 && !output.tool_calls().empty())
    output = co_await _run_tool_loop(std::move(output), runtime_messages, runtime_config, event_emitter, trace_context,
                                     qorv_core::CallContext{.capture = capture, .span = args.parent_span},
                                     args.max_calls);

  // Replaces a duration left by a single call with the time of the whole invocation.
  output.duration = seconds_since(start_time);
  co_return output;
}

Task<LMOutput> BaseLMInvoker::invoke_messages(std::vector<Message> messages,
                                              std::optional<boost::json::object> hyperparameters,
                                              std::shared_ptr<qorv_core::EventEmitter> event_emitter,
                                              long long max_calls, std::optional<utils::AnyMap> trace_attributes,
                                              std::optional<TraceConfig> trace_config) {
  // An empty call context means that no capture scope and no parent span are handed in.
  return invoke_messages_in_context(std::move(messages), std::move(hyperparameters), std::move(event_emitter),
                                    max_calls, std::move(trace_attributes), std::move(trace_config),
                                    qorv_core::CallContext{});
}

Task<LMOutput> BaseLMInvoker::invoke_messages_in_context(std::vector<Message> messages,
                                                         std::optional<boost::json::object> hyperparameters,
                                                         std::shared_ptr<qorv_core::EventEmitter> event_emitter,
                                                         long long max_calls,
                                                         std::optional<utils::AnyMap> trace_attributes,
                                                         std::optional<TraceConfig> trace_config,
                                                         qorv_core::CallContext context) {
  // Budgets beyond int's range behave as the largest one; those below 1 are refused by invoke.
  const long long clamped = std::clamp<long long>(max_calls, std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max());
  // The narrowing cast loses nothing after the clamp. With a 32-bit int, 5000000000 becomes
  // 2147483647, while -5 stays -5 and is refused in _run_invoke.
  return invoke(std::move(messages), InvokeArgs{.hyperparameters = std::move(hyperparameters),
                                                            .event_emitter = std::move(event_emitter),
                                                            .max_calls = static_cast<int>(clamped),
                                                            .trace_attributes = std::move(trace_attributes),
                                                            .trace_config = std::move(trace_config),
                                                            .capture_context = std::move(context.capture),
                                                            .parent_span = std::move(context.span)});
}

// ---------------------------------------------------------------------------------------------
// Context window and input-token counting

Task<schema::ContextWindow> BaseLMInvoker::get_context_window() {
  // The lambda holds a bare `this`, so the retries depend on the owning pointer passed along here.
  return qorv_core::keep_alive(weak_from_this().lock(),
                               qorv_core::retry([this] { return _get_context_window(); }, retry_config_));
}

Task<std::int64_t> BaseLMInvoker::count_input_tokens(schema::LMInput messages) {
  return qorv_core::keep_alive(weak_from_this().lock(), _run_count_input_tokens(std::move(messages)));
}

Task<std::int64_t> BaseLMInvoker::_run_count_input_tokens(schema::LMInput messages) {
  // Passes an empty object rather than no config, which keeps the default hyperparameters out of
  // the count; required and built-in settings still apply.
  auto [processed, runtime_config] = _process_input(messages, JsonObject{});
  // Prepared and formatted once, outside the retry, so unlike in _invoke_single a failure here is
  // not retried and a repeated request reuses the same wire form.
  std::vector<Message> prepared = co_await _prepare_messages(std::move(processed));
  const WireMessages formatted = _format_messages(prepared);
  // References to formatted and runtime_config stay valid because this coroutine is suspended
  // until the retry is done; returning the retry task without awaiting it would leave them
  // dangling.
  co_return co_await qorv_core::retry(
      [this, &formatted, &config = runtime_config] { return _count_input_tokens(formatted, config); }, retry_config_);
}

}  // namespace qorv_zavodizod::lm_invoker
