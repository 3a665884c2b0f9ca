/*
 * Scans a stream chunk once and copies its delta texts into buffers that are reused from chunk to
 * chunk. Control descends from the reader through the chunk, choice and delta member checks, and a
 * false result at any level refuses the whole chunk. The buffers and the count of slots in use
 * belong to the reader, and the short-lived shape object writes to them by reference.
 */
#include "plain_chunk_reader.hpp"

#include <cstdint>
#include <vector>

#include "provider_clients/strict_json_scanner.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker::chat_completions {

namespace plain_chunk_reader_detail {

using provider_clients::strict_json::Scanner;

// The chunk's shape on the shared strict scanner: anything else is refused.
class ChunkShape {
 public:
  ChunkShape(std::string_view text, std::vector<PlainDelta>& deltas, std::size_t& used)
      : s_(text), deltas_(deltas), used_(used) {}

  bool chunk() {
    return s_.object([this](std::string_view key, std::uint32_t& seen) { return top_member(key, seen); }) &&
           s_.end();
  }

 private:
  Scanner s_;
  std::vector<PlainDelta>& deltas_;
  std::size_t& used_;

  bool top_member(std::string_view key, std::uint32_t& seen) {
    if (Scanner::is(key, "choices"))
      return Scanner::first(seen, 1u << 9) && s_.array([this] {
               return s_.object([this](std::string_view k, std::uint32_t& s) { return choice_member(k, s); });
             });
    // The inert members, each with a bit of its own.
    const int inert = Scanner::is(key, "id")                   ? 0
                      : Scanner::is(key, "object")             ? 1
                      : Scanner::is(key, "created")            ? 2
                      : Scanner::is(key, "model")              ? 3
                      : Scanner::is(key, "service_tier")       ? 4
                      : Scanner::is(key, "obfuscation")        ? 5
                      : Scanner::is(key, "system_fingerprint") ? 6
                                                               : -1;
    // The index doubles as the bit position: "created" gives 2 and so marks bit value 4. Positions
    // 0 to 6 stay clear of the 8 and 9 used for usage and choices, so a new inert key needs a free
    // bit.
    if (inert >= 0) return Scanner::first(seen, 1u << inert) && s_.scalar();
    // A usage object with real figures is refused here, which leaves that chunk to the full parse.
    if (Scanner::is(key, "usage")) return Scanner::first(seen, 1u << 8) && s_.literal("null");
    return false;
  }

  bool choice_member(std::string_view key, std::uint32_t& seen) {
    if (Scanner::is(key, "index")) return Scanner::first(seen, 1) && s_.scalar();
    if (Scanner::is(key, "logprobs")) return Scanner::first(seen, 2) && s_.literal("null");
    if (Scanner::is(key, "finish_reason")) return Scanner::first(seen, 4) && s_.literal("null");
    if (Scanner::is(key, "delta")) {
      if (!Scanner::first(seen, 8)) return false;
      // The vector grows only when all slots are taken. After a chunk with two deltas, a chunk
      // with one reuses slot 0 and leaves slot 1 stale but outside the count.
      if (used_ == deltas_.size()) deltas_.emplace_back();
      // The reference holds during the nested scan because delta_member never appends to the
      // vector. The slot must be cleared first, since an absent key would otherwise leave the
      // previous chunk's text in place.
      PlainDelta& d = deltas_[used_++];
      d.content.clear();
      d.refusal.clear();
      d.reasoning[0].clear();
      d.reasoning[1].clear();
      return s_.object([this, &d](std::string_view k, std::uint32_t& s) { return delta_member(k, s, d); });
    }
    return false;
  }

  bool delta_member(std::string_view key, std::uint32_t& seen, PlainDelta& d) {
    // The role's type is checked but its text is dropped, as no destination is given.
    if (Scanner::is(key, "role")) return Scanner::first(seen, 1) && s_.string_or_null(nullptr);
    if (Scanner::is(key, "refusal")) return Scanner::first(seen, 2) && s_.string_or_null(&d.refusal);
    if (Scanner::is(key, "content")) return Scanner::first(seen, 4) && s_.string_or_null(&d.content);
    if (key == REASONING_ATTRIBUTES[0]) return Scanner::first(seen, 8) && s_.string_or_null(&d.reasoning[0]);
    if (key == REASONING_ATTRIBUTES[1]) return Scanner::first(seen, 16) && s_.string_or_null(&d.reasoning[1]);
    return false;
  }
};

}  // namespace plain_chunk_reader_detail

using plain_chunk_reader_detail::ChunkShape;

struct PlainChunkReader::Impl {
  std::vector<PlainDelta> deltas;
  std::size_t used = 0;
};

PlainChunkReader::PlainChunkReader() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs for deletion.
PlainChunkReader::~PlainChunkReader() = default;

bool PlainChunkReader::read(std::string_view data) {
  impl_->used = 0;
  if (ChunkShape(data, impl_->deltas, impl_->used).chunk()) return true;
  // A refusal can come after some deltas were already stored, so the count is reset to hide them.
  impl_->used = 0;
  return false;
}

// The span points into the reader's own buffers, so it must be used before the next read() and
// within the reader's lifetime.
std::span<const PlainDelta> PlainChunkReader::deltas() const { return {impl_->deltas.data(), impl_->used}; }

}  // namespace qorv_zavodizod::lm_invoker::chat_completions
