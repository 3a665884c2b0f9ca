#include "provider_clients/openai/embeddings.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::provider_clients::openai {

namespace json = boost::json;

namespace embeddings_detail {

constexpr std::array<std::int8_t, 256> kDecodeTable = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

float load_float32_le(const unsigned char* p) {
  std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                       std::uint32_t(p[3]) << 24;
  return std::bit_cast<float>(bits);
}

[[noreturn]] void bad_reply(std::string_view what) {
  throw make_response_validation_error(200, {}, fmt::format("The embeddings reply is malformed: {}.", what));
}

}  // namespace embeddings_detail

bool decode_float32_base64(std::string_view text, schema::Vector& out) {
  using embeddings_detail::kDecodeTable;
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t bytes = text.size() / 4 * 3 - padding;
  if (bytes % 4 != 0) return false;
  out.clear();
  out.reserve(bytes / 4);
  // 16 characters give 12 bytes, three floats; the last group of 4 characters may be padded.
  unsigned char buffer[12];
  std::size_t filled = 0;
  const std::size_t groups = text.size() / 4;
  for (std::size_t g = 0; g < groups; ++g) {
    const auto* c = reinterpret_cast<const unsigned char*>(text.data() + g * 4);
    const bool last = g + 1 == groups;
    const int a = kDecodeTable[c[0]], b = kDecodeTable[c[1]];
    const int d2 = (last && padding == 2) ? 0 : kDecodeTable[c[2]];
    const int d3 = (last && padding >= 1) ? 0 : kDecodeTable[c[3]];
    if ((a | b | d2 | d3) < 0) return false;
    const std::uint32_t n = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(d2) << 6 | std::uint32_t(d3);
    const std::size_t take = last ? 3 - padding : 3;
    const unsigned char decoded[3] = {static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
                                      static_cast<unsigned char>(n)};
    for (std::size_t k = 0; k < take; ++k) {
      buffer[filled++] = decoded[k];
      if (filled == 12) {
        out.push_back(embeddings_detail::load_float32_le(buffer));
        out.push_back(embeddings_detail::load_float32_le(buffer + 4));
        out.push_back(embeddings_detail::load_float32_le(buffer + 8));
        filled = 0;
      }
    }
  }
  for (std::size_t k = 0; k + 4 <= filled; k += 4) out.push_back(embeddings_detail::load_float32_le(buffer + k));
  return true;
}

std::vector<schema::Vector> read_embeddings(const json::value& reply) {
  using embeddings_detail::bad_reply;
  const json::object* body = reply.if_object();
  const json::value* data = body ? body->if_contains("data") : nullptr;
  if (data == nullptr || !data->is_array()) bad_reply("\"data\" is not a list");
  std::vector<schema::Vector> vectors;
  vectors.reserve(data->get_array().size());
  for (const json::value& item : data->get_array()) {
    const json::object* entry = item.if_object();
    const json::value* embedding = entry ? entry->if_contains("embedding") : nullptr;
    if (embedding == nullptr) bad_reply("a \"data\" item has no \"embedding\"");
    schema::Vector& vector = vectors.emplace_back();
    if (const json::array* numbers = embedding->if_array()) {
      vector.reserve(numbers->size());
      for (const json::value& x : *numbers) {
        if (x.is_double())
          vector.push_back(x.get_double());
        else if (x.is_int64())
          vector.push_back(static_cast<double>(x.get_int64()));
        else if (x.is_uint64())
          vector.push_back(static_cast<double>(x.get_uint64()));
        else
          bad_reply("an \"embedding\" holds a value that is not a number");
      }
    } else if (const json::string* text = embedding->if_string()) {
      if (!decode_float32_base64(*text, vector)) bad_reply("an \"embedding\" text is not base64 of float32 values");
    } else {
      bad_reply("an \"embedding\" is neither a list of numbers nor a base64 text");
    }
  }
  return vectors;
}

qorv_core::Task<std::vector<schema::Vector>> create_embeddings(OpenAIClient& client, json::array input,
                                                               std::string model, const json::object& options) {
  for (std::string_view reserved : {"input", "model"})
    if (options.contains(reserved))
      throw qorv_core::TypeError(fmt::format("embeddings.create() got multiple values for keyword argument {}",
                                             qorv_core::pyrepr::quote(reserved)));
  json::object params;
  params.reserve(options.size() + 2);
  params["input"] = std::move(input);
  params["model"] = std::move(model);
  for (const auto& entry : options) params[entry.key()] = entry.value();
  const json::value reply = co_await client.post_json("/embeddings", std::move(params));
  co_return read_embeddings(reply);
}

}  // namespace qorv_zavodizod::provider_clients::openai
