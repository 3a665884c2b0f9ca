// Embeddings reply reader on raw bytes, against a reading of the same bytes through a JSON
// document: both accept the same bodies and give the same vectors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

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

// Parser handler noting a key an object names twice.
struct RepeatedKeyFinder {
  using error_code = boost::system::error_code;
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  std::vector<std::set<std::string>> objects;
  std::string key;
  bool repeated = false;
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    objects.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    objects.pop_back();
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(std::string_view part, std::size_t, error_code&) {
    key += part;
    return true;
  }
  bool on_key(std::string_view part, std::size_t, error_code&) {
    key += part;
    repeated = repeated || !objects.back().insert(key).second;
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, error_code&) { return true; }
  bool on_double(double, std::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }
};

// True when some object of the body names a key twice (a document keeps one of them, the reader
// refuses the body wherever it meets the second).
bool repeats_a_key(std::string_view body) {
  using error_code = boost::system::error_code;
  boost::json::basic_parser<RepeatedKeyFinder> parser{boost::json::parse_options{}};
  error_code ec;
  parser.write_some(false, body.data(), body.size(), ec);
  return parser.handler().repeated;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string fault;
  const std::vector<Vector> vectors = qorv_zavodizod::provider_clients::openai::parse_embeddings(body, fault);
  // A document keeps one of two equal keys; the reader refuses them instead.
  if (fault.find("given twice") != std::string::npos || (!fault.empty() && repeats_a_key(body))) return 0;
  const std::optional<std::vector<Vector>> expected = through_document(body);
  if (expected.has_value() != fault.empty()) std::abort();
  if (expected && !same(*expected, vectors)) std::abort();
  return 0;
}
