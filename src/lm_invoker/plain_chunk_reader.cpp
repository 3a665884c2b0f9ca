#include "plain_chunk_reader.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker::chat_completions {

namespace json = boost::json;

namespace {

// What the value after a key (or an array element) may be.
enum class Want : std::uint8_t {
  scalar,          // any string, number, boolean or null
  null,            // null only
  text_or_null,    // string or null, not kept
  content,         // string or null, kept as the delta's content
  reasoning0,      // string or null, kept as the first reasoning attribute
  reasoning1,      // string or null, kept as the second
  choices,         // the choices array
  choice,          // an element of the choices array: an object
  delta,           // a choice's delta object
};

enum class Where : std::uint8_t { top, choices, choice, delta };

struct KeyRule {
  std::string_view key;
  Want want;
};

constexpr KeyRule kTopKeys[] = {{"id", Want::scalar},           {"object", Want::scalar},
                                {"created", Want::scalar},      {"model", Want::scalar},
                                {"system_fingerprint", Want::scalar}, {"service_tier", Want::scalar},
                                {"obfuscation", Want::scalar},  {"usage", Want::null},
                                {"choices", Want::choices}};
constexpr KeyRule kChoiceKeys[] = {
    {"index", Want::scalar}, {"logprobs", Want::null}, {"finish_reason", Want::null}, {"delta", Want::delta}};
constexpr KeyRule kDeltaKeys[] = {{"role", Want::text_or_null},
                                  {"refusal", Want::text_or_null},
                                  {"content", Want::content},
                                  {REASONING_ATTRIBUTES[0], Want::reasoning0},
                                  {REASONING_ATTRIBUTES[1], Want::reasoning1}};

struct Handler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<PlainDelta> deltas;
  std::size_t used = 0;
  // Open containers, outermost first, with the keys seen in each object.
  std::array<Where, 4> where{};
  std::array<std::uint32_t, 4> seen{};
  int depth = -1;
  Want want = Want::scalar;
  bool have_want = false;
  std::string key;
  std::string* target = nullptr;

  bool refuse(json::error_code& ec) {
    ec = json::make_error_code(json::error::syntax);
    return false;
  }

  // The rule for the next value: after a key, or as an element of the choices array.
  bool take_value(Want& out, json::error_code& ec) {
    if (depth >= 0 && where[depth] == Where::choices) {
      out = Want::choice;
      return true;
    }
    if (!have_want) return refuse(ec);
    have_want = false;
    out = want;
    return true;
  }

  bool on_document_begin(json::error_code&) {
    used = 0;
    depth = -1;
    have_want = false;
    target = nullptr;
    return true;
  }
  bool on_document_end(json::error_code&) { return true; }

  bool open(Where w, json::error_code& ec) {
    if (depth + 1 >= static_cast<int>(where.size())) return refuse(ec);
    ++depth;
    where[depth] = w;
    seen[depth] = 0;
    return true;
  }

  bool on_object_begin(json::error_code& ec) {
    if (depth < 0) return open(Where::top, ec);
    Want w;
    if (!take_value(w, ec)) return false;
    if (w == Want::choice) return open(Where::choice, ec);
    if (w == Want::delta) {
      if (used == deltas.size()) deltas.emplace_back();
      PlainDelta& d = deltas[used++];
      d.content.clear();
      d.reasoning[0].clear();
      d.reasoning[1].clear();
      return open(Where::delta, ec);
    }
    return refuse(ec);
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (depth < 0) return refuse(ec);
    Want w;
    if (!take_value(w, ec)) return false;
    if (w != Want::choices) return refuse(ec);
    return open(Where::choices, ec);
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    key.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view last, std::size_t, json::error_code& ec) {
    std::string_view name(last.data(), last.size());
    if (!key.empty()) {
      key.append(last.data(), last.size());
      name = key;
    }
    std::span<const KeyRule> rules;
    switch (where[depth]) {
      case Where::top: rules = kTopKeys; break;
      case Where::choice: rules = kChoiceKeys; break;
      case Where::delta: rules = kDeltaKeys; break;
      case Where::choices: return refuse(ec);
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].key != name) continue;
      const std::uint32_t bit = 1u << i;
      if (seen[depth] & bit) return refuse(ec);
      seen[depth] |= bit;
      want = rules[i].want;
      have_want = true;
      key.clear();
      return true;
    }
    return refuse(ec);
  }

  // Where a string value goes: a delta's text, nowhere (accepted, not kept), or refused.
  bool string_target(json::error_code& ec) {
    Want w;
    if (!take_value(w, ec)) return false;
    // The kept texts are members of a delta, so the current delta is deltas[used - 1].
    switch (w) {
      case Want::scalar:
      case Want::text_or_null: target = nullptr; return true;
      case Want::content: target = &deltas[used - 1].content; return true;
      case Want::reasoning0: target = &deltas[used - 1].reasoning[0]; return true;
      case Want::reasoning1: target = &deltas[used - 1].reasoning[1]; return true;
      default: return refuse(ec);
    }
  }
  bool in_string = false;
  bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
    if (!in_string) {
      if (!string_target(ec)) return false;
      in_string = true;
    }
    if (target != nullptr) target->append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view last, std::size_t, json::error_code& ec) {
    if (!in_string && !string_target(ec)) return false;
    in_string = false;
    if (target != nullptr) target->append(last.data(), last.size());
    target = nullptr;
    return true;
  }

  bool scalar(json::error_code& ec) {
    Want w;
    if (!take_value(w, ec)) return false;
    return w == Want::scalar || refuse(ec);
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
  bool on_null(json::error_code& ec) {
    Want w;
    if (!take_value(w, ec)) return false;
    switch (w) {
      case Want::choices:
      case Want::choice:
      case Want::delta: return refuse(ec);
      default: return true;
    }
  }
  bool on_comment_part(json::string_view, json::error_code& ec) { return refuse(ec); }
  bool on_comment(json::string_view, json::error_code& ec) { return refuse(ec); }
};

}  // namespace

struct PlainChunkReader::Impl {
  json::basic_parser<Handler> parser{json::parse_options{}};
};

PlainChunkReader::PlainChunkReader() : impl_(std::make_unique<Impl>()) {}
PlainChunkReader::~PlainChunkReader() = default;

bool PlainChunkReader::read(std::string_view data) {
  auto& parser = impl_->parser;
  parser.reset();
  parser.handler().key.clear();
  parser.handler().in_string = false;
  json::error_code ec;
  const std::size_t consumed = parser.write_some(false, data.data(), data.size(), ec);
  if (ec || !parser.done() || consumed != data.size()) {
    parser.handler().used = 0;
    return false;
  }
  return true;
}

std::span<const PlainDelta> PlainChunkReader::deltas() const {
  const Handler& h = impl_->parser.handler();
  return {h.deltas.data(), h.used};
}

}  // namespace qorv_zavodizod::lm_invoker::chat_completions
