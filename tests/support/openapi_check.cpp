/*
 * Checks JSON bodies in two passes against a schema taken from an OpenAPI document. The document
 * is parsed on first use, edited in memory by a list of adjustments and put in a registry. A
 * caller's name is then turned into a fragment of it, compiled through a $ref and cached beside a
 * pointer to the schema node. The validator reports its errors first. A second walk over schema
 * and body together then adds the members that no schema declares, which plain JSON Schema would
 * accept. The cache is shared between callers and is filled under a mutex.
 */
#include "support/openapi_check.hpp"

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <cctype>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "json_schema/validator.hpp"
#include "support/fake_server.hpp"

namespace qorv_test {

namespace json = boost::json;
namespace js = qorv_zavodizod::json_schema;

namespace {

// The document is registered, looked up and referred to under this one string, so the $ref
// compiled in openai_schema_faults resolves only while all three use it.
constexpr std::string_view kDocumentUri = "https://openapi.test/openai.json";
// Begins with "#" for use in a $ref; callers of follow strip that character first.
constexpr std::string_view kComponents = "#/components/schemas/";
// One to 64 ASCII letters, digits, underscores or hyphens: "get_weather" matches, while "get
// weather" and an empty name do not.
constexpr std::string_view kNamePattern = "^[a-zA-Z0-9_-]{1,64}$";

// Throws on a missing schema, so an adjustment whose target has gone from the document stops the
// load instead of being skipped. The reference points into `schemas`, and edits through it change
// the document.
json::object& component(json::object& schemas, std::string_view name) {
  json::value* found = schemas.if_contains(name);
  if (found == nullptr || !found->is_object())
    throw std::runtime_error("The OpenAPI document has no component schema " + std::string(name));
  return found->get_object();
}

// Throws when "properties" or the member is absent or is not an object, so adjustments cannot
// silently miss their target.
json::object& property(json::object& schema, std::string_view name) {
  return schema.at("properties").as_object().at(name).as_object();
}

// Changes nothing when the name is not listed, but throws when the schema has no "required" array.
void drop_required(json::object& schema, std::string_view name) {
  json::array& required = schema.at("required").as_array();
  // The loop header has no increment because erase already returns the element after the removed
  // one.
  for (auto it = required.begin(); it != required.end();)
    it = it->is_string() && it->get_string() == name ? required.erase(it) : it + 1;
}

// Replaces a pattern the name schema may already have.
void add_name_pattern(json::object& name_schema) {
  name_schema["pattern"] = kNamePattern;
}

// Pairs the description handed to callers with the edit itself. `apply` gets the object under
// components/schemas and changes it in place.
struct Adjustment {
  OpenApiAdjustment about;
  std::function<void(json::object& schemas)> apply;
};

const std::vector<Adjustment>& adjustments() {
  static const std::vector<Adjustment> list{
      {{"InputItem: oneOf read as anyOf",
        "A message item without \"type\" matches both EasyInputMessage and Item/InputMessage, so oneOf refuses "
        "every such message; the API takes them."},
       [](json::object& s) {
         json::object& item = component(s, "InputItem");
         item["anyOf"] = item.at("oneOf");
         item.erase("oneOf");
       }},
      {{"EasyInputMessage: assistant text as output_text parts",
        "The API takes an assistant turn of the history as {role: assistant, content: [{type: output_text, "
        "text}]} (and refuses input_text there); the document describes output_text parts only inside "
        "OutputMessage, which needs the id, status, annotations and logprobs of a produced output."},
       [](json::object& s) {
         json::object& content = property(component(s, "EasyInputMessage"), "content");
         // A value passes oneOf only when exactly one alternative matches, so the enum keeps this
         // one to output_text parts.
         content.at("oneOf").as_array().push_back(json::parse(R"({"type": "array", "items": {"type": "object",
             "required": ["type", "text"], "properties": {"type": {"enum": ["output_text"]},
             "text": {"type": "string"}}}})"));
       }},
      {{"FunctionTool: strict optional",
        "The document lists \"strict\" as required, but the API applies its default when it is absent; tool "
        "input schemas are sent as given, and strict mode would refuse those with optional fields."},
       [](json::object& s) { drop_required(component(s, "FunctionTool"), "strict"); }},
      {{"Response format and function names: ^[a-zA-Z0-9_-]{1,64}$",
        "A rule the document states only in the descriptions of these names."},
       [](json::object& s) {
         add_name_pattern(property(component(s, "TextResponseFormatJsonSchema"), "name"));
         // Here the name sits one level deeper, inside the "json_schema" property.
         add_name_pattern(property(property(component(s, "ResponseFormatJsonSchema"), "json_schema"), "name"));
         add_name_pattern(property(component(s, "FunctionObject"), "name"));
       }},
  };
  return list;
}

// The adjusted document, read once per process.
struct Document {
  // Keeps the parsed tree alive; the raw pointers in `compiled` point into it.
  std::shared_ptr<const json::value> root;
  js::SchemaRegistry registry;
  // Guards `compiled`. The tree needs no lock, since it is const once document() has built it.
  std::mutex mutex;
  // Keyed by the name as the caller wrote it; std::less<> lets find take a string_view without a
  // copy. Map nodes do not move on insertion, so addresses of entries stay good while others are
  // added.
  std::map<std::string, std::pair<js::Validator, const json::value*>, std::less<>> compiled;
};

// Initialisation of the local static runs once even when several threads arrive together. If it
// throws, say for a missing file, the next call tries again.
Document& document() {
  static const std::unique_ptr<Document> doc = [] {
    const std::string path = fixture_path("openai-openapi/openapi.json");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("The OpenAPI document is missing: " + path);
    std::stringstream text;
    text << in.rdbuf();
    json::value parsed = json::parse(text.str());
    json::object& schemas = parsed.at("components").as_object().at("schemas").as_object();
    // The edits must come before the move into the registry below, because `schemas` refers into
    // `parsed`.
    for (const auto& adjustment : adjustments()) adjustment.apply(schemas);
    auto d = std::make_unique<Document>();
    d->registry.add(std::string(kDocumentUri), std::move(parsed));
    // `parsed` has been moved from, so the tree is fetched back from the registry.
    d->root = d->registry.find(std::string(kDocumentUri));
    return d;
  }();
  return *doc;
}

// Resolves a JSON Pointer, given without its "#", one token per turn: for "/components/schemas/X"
// `i` stands on each slash in turn. An empty pointer gives the root. A missing key gives null, and
// so does a step into an array, as only objects are entered.
const json::value* follow(const json::value& root, std::string_view pointer) {
  const json::value* cur = &root;
  std::size_t i = 0;
  while (cur != nullptr && i < pointer.size()) {
    std::size_t end = pointer.find('/', i + 1);
    if (end == std::string_view::npos) end = pointer.size();
    std::string token;
    for (std::size_t k = i + 1; k < end; ++k) {
      if (pointer[k] == '~' && k + 1 < end) {
        // "~1" stands for "/" and "~0" for "~". Decoding both in one pass matters: "~01" becomes
        // "~1", not "/".
        token += pointer[k + 1] == '1' ? '/' : '~';
        ++k;
      } else {
        token += pointer[k];
      }
    }
    cur = cur->is_object() ? cur->get_object().if_contains(token) : nullptr;
    i = end;
  }
  return cur;
}

// "#/..." of the schema that `name` stands for.
std::string schema_fragment(const json::value& root, std::string_view name) {
  // A space marks an operation. "POST /chat/completions" with a JSON body becomes
  // "#/paths/~1chat~1completions/post/requestBody/content/application~1json/schema"; a name
  // without a space is looked up as a component.
  const auto space = name.find(' ');
  if (space == std::string_view::npos) {
    std::string fragment = std::string(kComponents) + js::escape_pointer_token(name);
    if (follow(root, fragment.substr(1)) == nullptr)
      throw std::invalid_argument("No component schema named " + std::string(name));
    return fragment;
  }
  std::string method(name.substr(0, space));
  // OpenAPI writes method keys in lower case. The cast to unsigned char is needed because tolower
  // is undefined for negative values.
  for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string operation = "/paths/" + js::escape_pointer_token(name.substr(space + 1)) + "/" + method;
  // References are not resolved on this path, so a requestBody that is itself a $ref ends in the
  // exception below.
  const json::value* content = follow(root, operation + "/requestBody/content");
  if (content == nullptr || !content->is_object() || content->get_object().empty())
    throw std::invalid_argument("No operation with a request body named " + std::string(name));
  const auto& types = content->get_object();
  // JSON wins when offered; otherwise the first listed type is used, as for an operation that
  // takes only multipart/form-data.
  const std::string type = types.contains("application/json") ? "application/json" : std::string(types.begin()->key());
  return "#" + operation + "/requestBody/content/" + js::escape_pointer_token(type) + "/schema";
}

// ---- members no schema declares

// The schema objects a node stands for, through $ref and the applicators that combine schemas.
void branches(const json::value& root, const json::value& node, std::vector<const json::object*>& out,
              std::set<const json::value*>& seen) {
  // Remembering nodes by address lists each one once and ends the recursion when a schema refers
  // back to itself.
  if (!node.is_object() || !seen.insert(&node).second) return;
  const json::object& schema = node.get_object();
  // The node is listed even when it only combines others, so properties written beside a $ref or
  // allOf count too.
  out.push_back(&schema);
  if (const auto* ref = schema.if_contains("$ref"); ref != nullptr && ref->is_string()) {
    std::string_view target = ref->get_string();
    // Only references inside the document are followed; one that leads nowhere adds no branch.
    if (target.starts_with("#"))
      if (const json::value* resolved = follow(root, target.substr(1))) branches(root, *resolved, out, seen);
  }
  for (std::string_view key : {"allOf", "anyOf", "oneOf"})
    if (const auto* list = schema.if_contains(key); list != nullptr && list->is_array())
      for (const auto& sub : list->get_array()) branches(root, sub, out, seen);
}

// A schema without "type" allows objects, and so does a type list such as ["object", "null"].
bool may_be_object(const json::object& schema) {
  const json::value* type = schema.if_contains("type");
  if (type == nullptr) return true;
  if (type->is_string()) return type->get_string() == "object";
  if (type->is_array())
    for (const auto& t : type->get_array())
      if (t.is_string() && t.get_string() == "object") return true;
  return false;
}

// Judges each place against the union of its branches: a member passes if any alternative declares
// it, even one the validator did not match. `where` grows as a JSON Pointer, for example
// "/input/0/role".
void undeclared(const json::value& root, const std::vector<const json::value*>& schemas, const json::value& instance,
                const std::string& where, std::vector<std::string>& faults) {
  std::vector<const json::object*> all;
  std::set<const json::value*> seen;
  for (const json::value* s : schemas) branches(root, *s, all, seen);
  if (instance.is_array()) {
    std::vector<const json::value*> items;
    for (const json::object* b : all)
      if (const auto* i = b->if_contains("items")) items.push_back(i);
    // With no "items" in any branch, nothing is known about the elements, so none is reported.
    if (items.empty()) return;
    std::size_t n = 0;
    for (const auto& element : instance.get_array()) undeclared(root, items, element, where + "/" + std::to_string(n++), faults);
    return;
  }
  // Scalars have no members; a wrong type is left to the validator.
  if (!instance.is_object()) return;
  bool declared_any = false;
  bool open = false;
  for (const json::object* b : all) {
    // Any value but false opens the place, and one open branch opens it for all. An absent keyword
    // does not, although JSON Schema would then allow extra members: this is where the walk is
    // stricter than the validator.
    if (const auto* extra = b->if_contains("additionalProperties"); extra != nullptr && !(extra->is_bool() && !extra->get_bool()))
      open = true;
    if (b->contains("patternProperties")) open = true;
    if (b->contains("properties")) declared_any = true;
  }
  // An object schema that names no properties takes any member.
  bool bare_object = false;
  for (const json::object* b : all) {
    // Combining nodes are passed over because the schemas they lead to are in `all` and are judged
    // themselves. A schema without "type" does not count as bare either, or a mere description
    // would open the place.
    const bool combines = b->contains("$ref") || b->contains("allOf") || b->contains("anyOf") || b->contains("oneOf");
    if (!combines && !b->contains("properties") && may_be_object(*b) && b->contains("type")) bare_object = true;
  }
  // When no branch has "properties" there is nothing to compare the members with.
  if (!declared_any || bare_object) open = true;
  for (const auto& member : instance.get_object()) {
    // Several branches may declare the same member; all their subschemas go down together as the
    // next union.
    std::vector<const json::value*> subs;
    for (const json::object* b : all)
      if (const auto* props = b->if_contains("properties"); props != nullptr && props->is_object())
        if (const auto* sub = props->get_object().if_contains(member.key())) subs.push_back(sub);
    const std::string place = where + "/" + js::escape_pointer_token(member.key());
    if (subs.empty()) {
      // A member let through by an open place is not descended into, so nothing below it is
      // reported here.
      if (!open) faults.push_back(place + ": member not declared by the schema");
      continue;
    }
    undeclared(root, subs, member.value(), place, faults);
  }
}

}  // namespace

// Copies only the descriptions and does not load the document, so it works without the fixture
// file.
const std::vector<OpenApiAdjustment>& openai_schema_adjustments() {
  static const std::vector<OpenApiAdjustment> list = [] {
    std::vector<OpenApiAdjustment> out;
    for (const auto& a : adjustments()) out.push_back(a.about);
    return out;
  }();
  return list;
}

// Compiles on the first use of a name, then validates outside the lock. Entries are not erased, so
// the two pointers taken under the lock stay good after it is released.
std::vector<std::string> openai_schema_faults(std::string_view name, const json::value& body) {
  Document& doc = document();
  const js::Validator* validator = nullptr;
  const json::value* schema = nullptr;
  {
    std::lock_guard lock(doc.mutex);
    auto found = doc.compiled.find(name);
    if (found == doc.compiled.end()) {
      // Throws for an unknown name before anything is stored, so a failed lookup leaves no cache
      // entry.
      const std::string fragment = schema_fragment(*doc.root, name);
      js::CompileOptions options;
      options.check_meta_schema = false;
      options.registry = &doc.registry;
      // The compiled schema is a single $ref to the registered document, not a copied subtree, so
      // "#/..." references inside it still have the whole document to resolve against.
      js::Validator compiled =
          js::Validator::compile(json::object{{"$ref", std::string(kDocumentUri) + fragment}}, options);
      found = doc.compiled.emplace(std::string(name), std::make_pair(std::move(compiled), follow(*doc.root, fragment.substr(1))))
                  .first;
    }
    validator = &found->second.first;
    schema = found->second.second;
  }
  std::vector<std::string> faults;
  for (const auto& error : validator->validate(body).errors)
    faults.push_back(error.instance_location + ": " + error.message + " (" + error.keyword_location + ")");
  // Starts from an empty path, so a fault at the top reads like "/model: member not declared by
  // the schema".
  undeclared(*doc.root, {schema}, body, "", faults);
  return faults;
}

// When parts share a name the last one wins; file names and part content types are left out.
json::object multipart_fields(const RecordedRequest& request) {
  json::object fields;
  for (const auto& part : request.parts) fields[part.name] = part.data;
  return fields;
}

::testing::AssertionResult matches_openai_schema(std::string_view name, const json::value& body) {
  // An unknown name throws from here instead of giving a failed assertion.
  const std::vector<std::string> faults = openai_schema_faults(name, body);
  if (faults.empty()) return ::testing::AssertionSuccess();
  auto result = ::testing::AssertionFailure();
  result << "the body does not match " << name << ":\n";
  for (const auto& fault : faults) result << "  " << fault << "\n";
  result << "body: " << json::serialize(body);
  return result;
}

}  // namespace qorv_test
