#include "schema/record_text.hpp"

#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::schema::detail {

std::string record_repr(std::string_view name, const FieldReprs& fields) {
  std::string out(name);
  out += '(';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i].first;
    out += '=';
    out += fields[i].second;
  }
  out += ')';
  return out;
}

std::string record_str(const FieldReprs& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out += fields[i].first;
    out += '=';
    out += fields[i].second;
  }
  return out;
}

std::string chunk_repr(const qorv_core::Chunk& chunk) {
  namespace py = qorv_core::pyrepr;
  return record_repr("Chunk", {{"id", py::quote(chunk.id)},
                               {"content", py::quote(chunk.content)},
                               {"metadata", py::repr(boost::json::value(chunk.metadata))},
                               {"score", chunk.score ? py::float_repr(*chunk.score) : std::string(py::kNone)}});
}

utils::AnyMap chunk_field_map(const qorv_core::Chunk& chunk) {
  utils::AnyMap m;
  m.set("id", chunk.id);
  m.set("content", chunk.content);
  m.set("metadata", utils::AnyMap::from_json(chunk.metadata));
  m.set("score", chunk.score ? utils::Value(*chunk.score) : utils::Value());
  return m;
}

}  // namespace qorv_zavodizod::schema::detail
