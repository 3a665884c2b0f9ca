// Reads the common shape of a Chat Completions stream chunk (text and reasoning deltas only)
// without building a JSON document. Any other shape is refused, so that the caller parses the
// chunk in full and handles it the general way.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qorv_zavodizod::lm_invoker::chat_completions {

// One choice's delta: its content, refusal and reasoning texts (empty when absent or null).
struct PlainDelta {
  std::string content;
  std::string refusal;
  // By reasoning attribute, in the order the attributes are tried.
  std::string reasoning[2];
};

class PlainChunkReader {
 public:
  PlainChunkReader();
  ~PlainChunkReader();
  PlainChunkReader(const PlainChunkReader&) = delete;
  PlainChunkReader& operator=(const PlainChunkReader&) = delete;

  // True when `data` is a JSON object holding only inert members (identifiers, model, creation
  // time, null usage) and "choices" whose members are an index, null logprobs, a null finish
  // reason and a delta of role, refusal, content and reasoning texts; each key at most once.
  // The deltas are then in deltas(), in choice order (choices without a delta are left out).
  bool read(std::string_view data);
  std::span<const PlainDelta> deltas() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_zavodizod::lm_invoker::chat_completions
