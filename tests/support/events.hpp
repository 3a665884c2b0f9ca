// Records every event an emitter receives, for assertions on streamed calls.
//
//   qorv_test::EventCollector events;
//   args.event_emitter = events.emitter;
//   ... EXPECT_EQ(events.summary(), (std::vector<std::string>{"response_start:", "response:Hi"}));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/event.hpp"

namespace qorv_test {

struct EventCollector {
  std::shared_ptr<std::vector<qorv_core::Event>> events;
  std::shared_ptr<qorv_core::EventEmitter> emitter;

  // Records into `sink` (shared with the caller) or into a vector of its own.
  explicit EventCollector(std::shared_ptr<std::vector<qorv_core::Event>> sink = nullptr)
      : events(sink ? std::move(sink) : std::make_shared<std::vector<qorv_core::Event>>()) {
    emitter = std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventEmitter::Handler>{
        [out = events](const qorv_core::Event& event) -> qorv_core::Task<void> {
          out->push_back(event);
          co_return;
        }});
  }

  // "<type>:<value text>" per event, ids left out.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& e : *events)
      out.push_back(e.type + ":" + (e.value.is_string() ? std::string(e.value.get_string()) : std::string()));
    return out;
  }

  // The text values of the events of one type, joined.
  std::string text(std::string_view type) const {
    std::string out;
    for (const auto& e : *events)
      if (e.type == type && e.value.is_string()) out += e.value.get_string();
    return out;
  }
};

}  // namespace qorv_test
