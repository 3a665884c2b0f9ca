/*
 * Validates JSON bodies against named definitions in five provider schema documents. On first use
 * all five are parsed, given absolute names, adjusted where needed and put in one registry. Each
 * check builds a reference to the wanted definition, which serves both as the $ref to compile and
 * as the cache key, and returns the validator's errors as text. The enum value that picks a
 * provider is used as an index into the source table, so the two must keep the same order. A mutex
 * guards the shared cache of compiled validators.
 */
#include "support/provider_schema_check.hpp"

#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "json_schema/validator.hpp"
#include "support/fake_server.hpp"

namespace qorv_test {

namespace json = boost::json;
namespace js = qorv_zavodizod::json_schema;

namespace provider_schema_check {

struct Source {
  const char* file;  // under fixtures/provider-schemas/
  const char* uri;   // the document's absolute name in the registry
};

// Indexed by the numeric value of ProviderSchema, here and in the failure message. A new entry
// must take the position of its enumerator, or bodies are checked against another provider's
// document.
constexpr std::array<Source, 5> kSources{{
    {"anthropic/messages.schema.json", "https://schemas.test/anthropic-messages.json"},
    {"bedrock/converse.schema.json", "https://schemas.test/bedrock-converse.json"},
    {"gemini/generative-language.schema.json", "https://schemas.test/generative-language.json"},
    {"gemini/vertex.schema.json", "https://schemas.test/vertex.json"},
    {"gemini/live.schema.json", "https://schemas.test/live.json"},
}};

constexpr std::string_view kNamePattern = "^[a-zA-Z0-9_-]{1,64}$";

// Throws on a missing definition, so an adjustment that lost its target stops the load.
json::object& def(json::object& defs, std::string_view name) {
  json::value* found = defs.if_contains(name);
  if (found == nullptr || !found->is_object())
    throw std::runtime_error("The provider schema has no definition " + std::string(name));
  return found->get_object();
}

// Throws when the schema lacks "properties" or the named member.
json::object& property(json::object& schema, std::string_view name) {
  return schema.at("properties").as_object().at(name).as_object();
}

// `apply` edits the "$defs" object of the one document that `about.schema` selects.
struct Adjustment {
  ProviderSchemaAdjustment about;
  std::function<void(json::object& defs)> apply;
};

const std::vector<Adjustment>& adjustments() {
  static const std::vector<Adjustment> list{
      {{ProviderSchema::anthropic, "Tool names: ^[a-zA-Z0-9_-]{1,64}$",
        "The API refuses other tool names; the SDK's types, which the schema is generated from, carry no "
        "patterns."},
       [](json::object& d) {
         // The name occurs in two separate definitions, so each needs the pattern.
         property(def(d, "ToolParam"), "name")["pattern"] = kNamePattern;
         property(def(d, "ToolChoiceToolParam"), "name")["pattern"] = kNamePattern;
       }},
  };
  return list;
}

// One registry and one cache serve all providers; cache keys hold the document's URI, so
// definitions of the same name in two documents do not collide.
struct SchemaSet {
  js::SchemaRegistry registry;
  std::mutex mutex;
  std::map<std::string, js::Validator, std::less<>> compiled;
};

// Any first check loads every document, so one missing file makes checks of the other providers
// throw too. After a throw the static stays unset and the next call tries again.
SchemaSet& schema_set() {
  static const std::unique_ptr<SchemaSet> set = [] {
    auto d = std::make_unique<SchemaSet>();
    for (std::size_t i = 0; i < kSources.size(); ++i) {
      const std::string path = fixture_path(std::string("provider-schemas/") + kSources[i].file);
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error("The provider schema is missing: " + path);
      std::stringstream text;
      text << in.rdbuf();
      json::value parsed = json::parse(text.str());
      json::object& root = parsed.as_object();
      // The generated documents name themselves relatively; the registry wants absolute names.
      root["$id"] = kSources[i].uri;
      // Adjustments are matched to the document by comparing the enum's number with the loop
      // index.
      for (const auto& adjustment : adjustments())
        if (static_cast<std::size_t>(adjustment.about.schema) == i) adjustment.apply(root.at("$defs").as_object());
      // `root` refers into `parsed`, so the new $id and the adjustments have to be in place before
      // this move.
      d->registry.add(kSources[i].uri, std::move(parsed));
    }
    return d;
  }();
  return *set;
}

}  // namespace provider_schema_check

// Hands out the descriptions without the edit functions, and reads no schema file.
const std::vector<ProviderSchemaAdjustment>& provider_schema_adjustments() {
  static const std::vector<ProviderSchemaAdjustment> list = [] {
    std::vector<ProviderSchemaAdjustment> out;
    for (const auto& a : provider_schema_check::adjustments()) out.push_back(a.about);
    return out;
  }();
  return list;
}

// Finds or compiles the validator under the lock and runs it after release. An empty result means
// that the body passed; unlike the OpenAPI check, no separate search for undeclared members
// follows.
std::vector<std::string> provider_schema_faults(ProviderSchema schema, std::string_view definition,
                                                const json::value& body) {
  provider_schema_check::SchemaSet& doc = provider_schema_check::schema_set();
  const provider_schema_check::Source& source = provider_schema_check::kSources.at(static_cast<std::size_t>(schema));
  // For "ToolParam" the key ends in "#/$defs/ToolParam". Escaping keeps a slash or tilde in a
  // definition's name from being read as pointer syntax.
  const std::string key = std::string(source.uri) + "#/$defs/" + js::escape_pointer_token(definition);
  const js::Validator* validator = nullptr;
  {
    std::lock_guard lock(doc.mutex);
    auto found = doc.compiled.find(key);
    if (found == doc.compiled.end()) {
      const auto root = doc.registry.find(source.uri);
      // Looks up the plain name, not the escaped one, since this is a member lookup and not a
      // pointer. An unknown name is refused before compiling, so it leaves no cache entry.
      const json::value* defs = root->as_object().if_contains("$defs");
      if (defs == nullptr || !defs->as_object().contains(definition))
        throw std::invalid_argument("No definition named " + std::string(definition) + " in " + source.file);
      js::CompileOptions options;
      options.check_meta_schema = false;
      options.registry = &doc.registry;
      found = doc.compiled.emplace(key, js::Validator::compile(json::object{{"$ref", key}}, options)).first;
    }
    // Map nodes stay in place when others are added, so this pointer outlives the lock.
    validator = &found->second;
  }
  std::vector<std::string> faults;
  for (const auto& error : validator->validate(body).errors)
    faults.push_back(error.instance_location + ": " + error.message + " (" + error.keyword_location + ")");
  return faults;
}

::testing::AssertionResult matches_provider_schema(ProviderSchema schema, std::string_view definition,
                                                   const json::value& body) {
  const std::vector<std::string> faults = provider_schema_faults(schema, definition, body);
  if (faults.empty()) return ::testing::AssertionSuccess();
  auto result = ::testing::AssertionFailure();
  // Names the schema file and definition, so a failure shows which of the documents was used.
  result << "the body does not match " << provider_schema_check::kSources.at(static_cast<std::size_t>(schema)).file
         << "#/$defs/" << definition << ":\n";
  for (const auto& fault : faults) result << "  " << fault << "\n";
  result << "body: " << json::serialize(body);
  return result;
}

}  // namespace qorv_test
