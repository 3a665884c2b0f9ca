/*
 * Sends a fixed stream of event types through `EventFilterOutputTransformer` and compares the
 * names that get out. The filter cuts one block suffix from each chosen type to find its base,
 * then lets through that base and its start and end forms by exact, case-sensitive match. A base
 * that is blank is refused on construction, before any event is seen.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/output_transformer.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_zavodizod::output_transformer::EventFilterOutputTransformer;

// An event comes back as a vector that is empty when it was filtered out, so the inner loop adds
// nothing for it and the order of the rest is kept.
std::vector<std::string> passed(EventFilterOutputTransformer& filter, const std::vector<std::string>& types) {
  std::vector<std::string> out;
  for (const auto& type : types) {
    qorv_core::Event event;
    event.type = type;
    for (const auto& e : filter.transform_event(event)) out.push_back(e.type);
  }
  return out;
}

TEST(EventFilterOutput, KeepsChosenBaseTypesWithTheirBlockForms) {
  const std::vector<std::string> stream = {"response_start", "response", "thinking_start", "thinking",
                                           "thinking_end",   "code",     "Thinking",       "thinking_start_end"};
  struct Case {
    std::vector<std::string> event_types;
    std::vector<std::string> expected;
  };
  // Results follow the order of the stream, not of the selection: choosing "code" before
  // "response" still gives the response events first. "Thinking" never passes because of its
  // capital, and an empty selection lets nothing through.
  const std::vector<Case> cases = {
      {{"thinking"}, {"thinking_start", "thinking", "thinking_end"}},
      {{"thinking_end"}, {"thinking_start", "thinking", "thinking_end"}},
      // One suffix is cut: the base is "thinking_start".
      {{"thinking_start_end"}, {"thinking_start", "thinking_start_end"}},
      {{"code", "response"}, {"response_start", "response", "code"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EventFilterOutputTransformer filter(c.event_types);
    EXPECT_EQ(passed(filter, stream), c.expected);
  }
}

TEST(EventFilterOutput, RefusesBlankBaseTypes) {
  // The blank check applies to what remains after the suffix is cut: "_start" leaves nothing and "
  // _end" leaves a space. One such entry makes the constructor refuse the whole list, even next to
  // the valid "thinking".
  for (const std::string bad : {"", "  ", "_start", "_end", " _end"}) {
    try {
      EventFilterOutputTransformer filter({"thinking", bad});
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const qorv_zavodizod::exceptions::ZavodizodValueError& e) {
      EXPECT_STREQ(e.what(), "Event type cannot be empty. Provide a non-empty event type and retry.");
    }
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
