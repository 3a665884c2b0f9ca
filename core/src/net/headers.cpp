/*
 * Keeps header fields as name and value pairs in the order they were added, repeated names
 * included, and finds them by a linear scan that compares names through iequals().
 */
#include "qorv_core/net/headers.hpp"

#include <algorithm>

namespace qorv_core::net {

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Headers::Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

// The first match keeps its place and its spelling of the name, and later matches go: A:1, B:2,
// a:3 after set("a", "9") is A:9, B:2.
void Headers::set(std::string name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); });
  if (it == entries_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  auto pos = it - entries_.begin();
  // Starts one past the updated entry, which would otherwise match and be removed too.
  entries_.erase(std::remove_if(entries_.begin() + pos + 1, entries_.end(),
                                [&](const Entry& e) { return iequals(e.first, name); }),
                 entries_.end());
}

bool Headers::erase(std::string_view name) {
  auto n = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); }),
                 entries_.end());
  return entries_.size() != n;
}

// A field present with an empty value gives an empty string, not nullopt.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& e : entries_)
    if (iequals(e.first, name)) return e.second;
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (iequals(e.first, name)) out.push_back(e.second);
  return out;
}

}  // namespace qorv_core::net
