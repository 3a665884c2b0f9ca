// Ordered (key, value) lists whose keys are unique.
#pragma once

#include <utility>

namespace qorv_zavodizod::dm_invoker::ordered_entries {

// Sets the entry: a key already present keeps its place and takes the new value.
template <class Entries, class Key, class Value>
void put(Entries& entries, const Key& key, Value value) {
  for (auto& entry : entries)
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  entries.emplace_back(typename Entries::value_type::first_type(key), std::move(value));
}

}  // namespace qorv_zavodizod::dm_invoker::ordered_entries
