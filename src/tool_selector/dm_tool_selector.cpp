/*
 * Narrows a list of candidate tools to those a model rates relevant to a conversation. One
 * invocation carries the messages and tools as its state plus one `noul` question per candidate,
 * and each answer is a number compared with the threshold. Candidates are tied to their questions
 * by list index, from building the questions to picking the tools, so the tool list must keep its
 * order during a call. Answers that do not fit the questions raise an exception instead of giving
 * a partial selection.
 */
#include "qorv_zavodizod/tool_selector/dm_tool_selector.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::tool_selector {

using utils::AnyMap;
using utils::Value;
using utils::ValueList;

namespace dm_tool_selector {

// The finite check is needed for NaN, which compares false with both bounds and would otherwise
// pass. Both ends are allowed: 0.0 and 1.0 are returned unchanged.
double checked_threshold(double threshold) {
  if (!std::isfinite(threshold) || threshold < 0.0 || threshold > 1.0)
    throw exceptions::ZavodizodValueError(
        "threshold must be a finite number between 0 and 1. Set a value within that range.");
  return threshold;
}

// Without a question the result is a copy of the default. Other question types are refused here
// because _extract_probabilities accepts nothing but a NoulAnswer for each tool.
schema::DMQuestion checked_question(std::optional<schema::DMQuestion> question) {
  if (!question) return _DEFAULT_RELEVANCE_QUESTION();
  if (question->type != schema::DMQuestionType::NOUL)
    throw exceptions::ZavodizodValueError(
        "relevance_question must be a `noul` question. Pass a `noul` question instead.");
  return std::move(*question);
}

// _build_questions and _extract_probabilities both take names from here; if the two differed, the
// answer keys would fail the check.
std::string question_name(std::size_t index) { return std::string(Key::QUESTION_PREFIX) + "_" + std::to_string(index); }

}  // namespace dm_tool_selector

const schema::DMQuestion& _DEFAULT_RELEVANCE_QUESTION() {
  static const schema::DMQuestion question = schema::DMQuestion::noul(
      "Could this candidate tool be needed at any stage of fulfilling the request?",
      Value(AnyMap{{std::string(Key::TRUE), Value("The candidate tool may be needed for the request.")},
                   {std::string(Key::FALSE), Value("The candidate tool is not needed for the request.")}}));
  return question;
}

DMToolSelector::DMToolSelector(std::shared_ptr<dm_invoker::BaseDMInvoker> dm_invoker, double threshold,
                               std::optional<schema::DMQuestion> relevance_question)
    : DMToolSelector("DMToolSelector", std::move(dm_invoker), threshold, std::move(relevance_question)) {}

// Threshold and question are checked in the initializer list, so a bad value throws before a
// selector exists. The invoker must not be null, because select_in_context dereferences it.
DMToolSelector::DMToolSelector(std::string_view class_name, std::shared_ptr<dm_invoker::BaseDMInvoker> dm_invoker,
                               double threshold, std::optional<schema::DMQuestion> relevance_question)
    : BaseToolSelector(class_name),
      dm_invoker(std::move(dm_invoker)),
      threshold(dm_tool_selector::checked_threshold(threshold)),
      relevance_question(dm_tool_selector::checked_question(std::move(relevance_question))) {}

qorv_core::Task<std::vector<qorv_core::Tool>> DMToolSelector::select(std::vector<schema::Message> messages,
                                                                     std::vector<qorv_core::Tool> tools,
                                                                     std::optional<std::int64_t> max_tools) {
  co_return co_await select_in_context(std::move(messages), std::move(tools), max_tools, qorv_core::CallContext{});
}

qorv_core::Task<std::vector<qorv_core::Tool>> DMToolSelector::select_in_context(std::vector<schema::Message> messages,
                                                                                std::vector<qorv_core::Tool> tools,
                                                                                std::optional<std::int64_t> max_tools,
                                                                                qorv_core::CallContext context) {
  _validate_input(messages, tools, max_tools);
  // With no candidates there is nothing to ask, so the model is not invoked; messages may then be
  // empty too.
  if (tools.empty()) co_return std::vector<qorv_core::Tool>{};

  schema::DMContent state = _build_state(messages, tools);
  schema::DMQuestions questions = _build_questions(tools);
  const schema::DMOutput output = co_await dm_invoker->invoke(std::move(state), std::move(questions), std::nullopt,
                                                              std::nullopt, std::move(context.span));
  const std::vector<double> probabilities = _extract_probabilities(output, tools.size());

  std::vector<std::size_t> kept;
  // The threshold is inclusive. A NaN probability fails the comparison, which also keeps it out of
  // the sort below, where it would break the ordering.
  for (std::size_t i = 0; i < probabilities.size(); ++i)
    if (probabilities[i] >= threshold) kept.push_back(i);
  // _validate_input has refused values below 1, so the cast cannot wrap. With probabilities 0.9,
  // 0.6, 0.95, 0.6, threshold 0.5 and max_tools 3, the sort gives indices 2, 0, 1, 3, the cut
  // leaves 2, 0, 1 and the second sort gives 0, 1, 2.
  if (max_tools && kept.size() > static_cast<std::size_t>(*max_tools)) {
    // Most probable first; among equal probabilities the earlier candidate first.
    std::sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
      return probabilities[a] != probabilities[b] ? probabilities[a] > probabilities[b] : a < b;
    });
    kept.resize(static_cast<std::size_t>(*max_tools));
    // Restores the caller's order, so the result is ordered alike whether or not the limit
    // applied.
    std::sort(kept.begin(), kept.end());
  }
  std::vector<qorv_core::Tool> selected;
  selected.reserve(kept.size());
  for (std::size_t i : kept) selected.push_back(tools[i]);
  co_return selected;
}

schema::DMContent DMToolSelector::_build_state(const std::vector<schema::Message>& messages,
                                               const std::vector<qorv_core::Tool>& tools) const {
  ValueList message_list;
  for (const auto& message : messages) {
    ValueList contents;
    for (const auto& content : message.contents) contents.emplace_back(_serialize_content(content));
    message_list.emplace_back(AnyMap{{std::string(Key::ROLE), Value(message.role)},
                                     {std::string(Key::CONTENTS), Value(std::move(contents))}});
  }
  ValueList tool_list;
  // Tools keep their list order, so the candidate index in a question points at the matching entry
  // here. A missing description becomes a null value under a key that stays present.
  for (const auto& tool : tools)
    tool_list.emplace_back(AnyMap{{std::string(Key::NAME), Value(tool.name)},
                                  {std::string(Key::DESCRIPTION), tool.description ? Value(*tool.description) : Value()},
                                  {std::string(Key::INPUT_SCHEMA), Value(boost::json::value(tool.input_schema))}});
  return Value(AnyMap{{std::string(Key::MESSAGES), Value(std::move(message_list))},
                      {std::string(Key::TOOLS), Value(std::move(tool_list))}});
}

schema::DMQuestions DMToolSelector::_build_questions(const std::vector<qorv_core::Tool>& tools) const {
  schema::DMQuestions questions;
  questions.reserve(tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    AnyMap instructions{{std::string(Key::QUESTION), relevance_question.instructions},
                        {std::string(Key::CANDIDATE_INDEX), Value(i)},
                        {std::string(Key::CANDIDATE_NAME), Value(tools[i].name)},
                        {std::string(Key::TASK), Value(_TARGET_TOOL_TASK)}};
    questions.emplace_back(dm_tool_selector::question_name(i),
                           schema::DMQuestion::noul(Value(std::move(instructions)), relevance_question.criteria));
  }
  return questions;
}

// Plain text passes through whole, while other content becomes a short marker: a tool call shows
// its name without its arguments, and results, attachments and reasoning show none of their
// content.
std::string DMToolSelector::_serialize_content(const schema::MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  if (const auto* call = std::get_if<schema::ToolCall>(&content)) return "[tool call: " + call->name + "]";
  if (std::holds_alternative<schema::ToolResult>(content)) return "[tool result omitted]";
  if (const auto* attachment = std::get_if<schema::AttachmentPtr>(&content); attachment && *attachment)
    return "[attachment omitted]";
  if (std::holds_alternative<schema::Thinking>(content)) return "[reasoning omitted]";
  // Only an empty attachment handle is left.
  throw exceptions::ZavodizodTypeError("Unsupported message content type " + qorv_core::pyrepr::quote("NoneType") +
                                       ". Provide canonical Message content and retry.");
}

std::vector<double> DMToolSelector::_extract_probabilities(const schema::DMOutput& output, std::size_t tool_count) {
  std::set<std::string> expected;
  for (std::size_t i = 0; i < tool_count; ++i) expected.insert(dm_tool_selector::question_name(i));
  std::set<std::string> received;
  for (const auto& [name, answer] : output.answers) received.insert(name);
  // Set equality rejects missing and extra answers alike, and the order of the answers does not
  // matter.
  if (received != expected)
    throw exceptions::ZavodizodTypeError(
        "The answer keys do not match the requested tool relevance questions. Please retry the invocation.");
  std::vector<double> probabilities;
  probabilities.reserve(tool_count);
  // Goes by index instead of walking the set, whose string order puts index 10 before index 2.
  // Entry i of the result therefore belongs to tool i.
  for (std::size_t i = 0; i < tool_count; ++i) {
    const std::string name = dm_tool_selector::question_name(i);
    const auto* noul = std::get_if<schema::NoulAnswer>(output.answer(name));
    if (noul == nullptr)
      throw exceptions::ZavodizodTypeError("The model didn't return a NoulAnswer for answer " +
                                           qorv_core::pyrepr::quote(name) + ". Please retry the invocation.");
    probabilities.push_back(noul->noul);
  }
  return probabilities;
}

}  // namespace qorv_zavodizod::tool_selector
