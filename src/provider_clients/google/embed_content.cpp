// Embedding requests of the Gen AI client: batchEmbedContents (Gen AI); on Vertex AI, predict for
// gemini-embedding-001 and the text-embedding models, embedContent for the other Gemini embedding
// models.
#include <boost/json/serialize.hpp>

#include "provider_clients/google/client.hpp"

namespace qorv_zavodizod::provider_clients::google {

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;

namespace embed_content_detail {

// A formatted content as a wire Content record.
json::object content_record(const json::value& content) {
  json::array parts;
  auto part = [](const json::value& p) { return p.is_string() ? json::value(json::object{{"text", p}}) : p; };
  if (const auto* list = content.if_array())
    for (const auto& p : *list) parts.push_back(part(p));
  else
    parts.push_back(part(content));
  return json::object{{"parts", std::move(parts)}};
}

// The single text of a content, for Vertex AI's text-only predict.
std::string text_of(const json::value& content) {
  const json::value* one = &content;
  if (const auto* list = content.if_array()) {
    if (list->size() != 1) one = nullptr;
    else one = &list->front();
  }
  if (one == nullptr || !one->is_string())
    throw_client_error("Vertex AI embeddings take text contents only. Send text or use the Gemini API and retry.");
  return std::string(one->get_string());
}

// The models Vertex AI embeds through embedContent, as the Gen AI client routes them: the Gemini
// embedding models but gemini-embedding-001, and the open models served as a service ("maas").
bool vertex_embed_content_model(std::string_view model) {
  return (model.find("gemini") != std::string_view::npos && model != "gemini-embedding-001") ||
         model.find("maas") != std::string_view::npos;
}

std::vector<double> read_values(const json::value* values) {
  const json::array* numbers = values ? values->if_array() : nullptr;
  if (numbers == nullptr) throw GoogleError("google.genai.errors.ServerError", "An embedding of the reply has no values.");
  std::vector<double> vector;
  vector.reserve(numbers->size());
  for (const auto& x : *numbers) {
    if (!x.is_number())
      throw GoogleError("google.genai.errors.ServerError", "An embedding of the reply holds a non-number.");
    vector.push_back(x.to_number<double>());
  }
  return vector;
}

// The one vector of an embedContent reply: {"embedding": {"values": [...]}, ...}.
std::vector<double> read_embedding(const json::value& reply) {
  const json::object* object = reply.if_object();
  const json::value* embedding = object ? object->if_contains("embedding") : nullptr;
  const json::object* record = embedding ? embedding->if_object() : nullptr;
  if (record == nullptr) throw GoogleError("google.genai.errors.ServerError", "The embedding reply has no embedding.");
  return read_values(record->if_contains("values"));
}

std::vector<std::vector<double>> read_vectors(const json::value& reply, std::string_view list_name, bool nested) {
  const json::object* object = reply.if_object();
  const json::value* list = object ? object->if_contains(list_name) : nullptr;
  if (list == nullptr || !list->is_array())
    throw GoogleError("google.genai.errors.ServerError",
                      "The embedding reply has no " + std::string(list_name) + " list.");
  std::vector<std::vector<double>> out;
  for (const auto& item : list->get_array()) {
    const json::value* embedding = &item;
    if (nested) {
      const json::object* o = item.if_object();
      embedding = o ? o->if_contains("embeddings") : nullptr;
    }
    const json::object* record = embedding ? embedding->if_object() : nullptr;
    out.push_back(read_values(record ? record->if_contains("values") : nullptr));
  }
  return out;
}

}  // namespace embed_content_detail

Task<std::vector<std::vector<double>>> GenAIClient::embed_content(std::string_view model, const json::array& contents,
                                                                  const json::object& config) {
  using namespace embed_content_detail;
  std::string_view bare = model;
  if (!vertexai_ && bare.starts_with("models/")) bare.remove_prefix(7);
  // The model name is one path segment: it never reaches another route.
  if (bare.find('/') != std::string_view::npos)
    throw_client_error("Invalid model name: it must be a single name such as 'gemini-embedding-001'.");
  const bool embed_content = vertexai_ && vertex_embed_content_model(model);
  // The request is fully checked before anything is sent.
  json::object per_content;  // Gen AI: on each request; Vertex AI: on each instance, or each embedContent
  json::object parameters;   // Vertex AI predict only
  for (const auto& field : config) {
    const std::string_view name = field.key();
    const std::string key = snake_case(name);
    if (field.value().is_null()) continue;
    if (embed_content && (key == "task_type" || key == "title" || key == "output_dimensionality" ||
                          key == "auto_truncate")) {
      per_content[camel_case(key)] = field.value();
    } else if (embed_content && key == "mime_type") {
      continue;  // not a field of embedContent; the Gen AI client leaves it out too
    } else if (key == "task_type" || key == "title") {
      per_content[vertexai_ ? key : camel_case(key)] = field.value();
    } else if (key == "output_dimensionality") {
      (vertexai_ ? parameters : per_content)["outputDimensionality"] = field.value();
    } else if (vertexai_ && key == "auto_truncate") {
      parameters["autoTruncate"] = field.value();
    } else if (vertexai_ && key == "mime_type") {
      parameters["mimeType"] = field.value();
    } else if (key == "auto_truncate" || key == "mime_type") {
      throw_client_error(key + " parameter is not supported in Gemini API.");
    } else {
      throw_client_error("Extra inputs are not permitted: EmbedContentConfig has no field '" + std::string(name) + "'.");
    }
  }
  if (embed_content) {
    // One content per request: each reply holds the one vector of its content.
    const std::string path = model_path(model, ":embedContent");
    std::vector<std::vector<double>> vectors;
    vectors.reserve(contents.size());
    for (const auto& content : contents) {
      json::object record = content_record(content);
      json::object body{{"content", json::object{{"role", "user"}, {"parts", std::move(record.at("parts"))}}}};
      for (const auto& f : per_content) body[f.key()] = f.value();
      net::HttpResponse response = co_await api_.send(api_.prepare("POST", path, &body));
      vectors.push_back(read_embedding(api_.parse_reply(response)));
    }
    co_return vectors;
  }
  json::object body;
  if (vertexai_) {
    json::array instances;
    for (const auto& content : contents) {
      json::object instance{{"content", text_of(content)}};
      for (const auto& f : per_content) instance[f.key()] = f.value();
      instances.push_back(std::move(instance));
    }
    body["instances"] = std::move(instances);
    if (!parameters.empty()) body["parameters"] = std::move(parameters);
  } else {
    const std::string qualified = "models/" + std::string(bare);
    json::array requests;
    for (const auto& content : contents) {
      json::object request{{"model", qualified}, {"content", content_record(content)}};
      for (const auto& f : per_content) request[f.key()] = f.value();
      requests.push_back(std::move(request));
    }
    body["requests"] = std::move(requests);
  }
  const std::string path = vertexai_ ? model_path(model, ":predict")
                                     : model_path("models/" + std::string(bare), ":batchEmbedContents");
  net::HttpResponse response = co_await api_.send(api_.prepare("POST", path, &body));
  json::value reply = api_.parse_reply(response);
  co_return vertexai_ ? read_vectors(reply, "predictions", true) : read_vectors(reply, "embeddings", false);
}

}  // namespace qorv_zavodizod::provider_clients::google
