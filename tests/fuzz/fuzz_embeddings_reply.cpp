// Embeddings reply reader on raw bytes, against a reading of the same bytes through a JSON
// document: both accept the same bodies and give the same vectors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_clients/openai/embeddings.hpp"
#include "qorv_core/json_parse.hpp"

namespace {

using Vector = std::vector<double>;

// The vectors through a document (read as the library reads replies), or none when the body has
// another shape.
std::optional<std::vector<Vector>> through_document(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value doc = qorv_core::parse_json(body, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const boost::json::value* data = doc.get_object().if_contains("data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  std::vector<Vector> out;
  for (const auto& item : data->get_array()) {
    const boost::json::value* embedding = item.is_object() ? item.get_object().if_contains("embedding") : nullptr;
    if (embedding == nullptr) return std::nullopt;
    Vector& v = out.emplace_back();
    if (embedding->is_string()) {
      if (!qorv_zavodizod::provider_clients::openai::decode_float32_base64(embedding->get_string(), v))
        return std::nullopt;
    } else if (embedding->is_array()) {
      for (const auto& x : embedding->get_array()) {
        if (!x.is_number()) return std::nullopt;
        v.push_back(x.to_number<double>());
      }
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool same(const std::vector<Vector>& a, const std::vector<Vector>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j)
      if (a[i][j] != b[i][j] && !(a[i][j] != a[i][j] && b[i][j] != b[i][j])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string fault;
  const std::vector<Vector> vectors = qorv_zavodizod::provider_clients::openai::parse_embeddings(body, fault);
  // A document keeps one of two equal keys; the reader refuses them instead.
  if (fault.find("given twice") != std::string::npos) return 0;
  const std::optional<std::vector<Vector>> expected = through_document(body);
  if (expected.has_value() != fault.empty()) std::abort();
  if (expected && !same(*expected, vectors)) std::abort();
  return 0;
}
