// JSON Schema (draft 2020-12) validator. A schema is compiled once (references resolved, regular
// expressions compiled, the schema checked against the meta-schema) and then validates any number of
// instances. References are resolved only inside the schema and the documents of a SchemaRegistry:
// nothing is fetched over the network.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "qorv_core/exceptions.hpp"

namespace qorv_zavodizod::json_schema {

// The schema itself is unusable: not a valid schema, a reference that cannot be resolved locally,
// an invalid regular expression, or evaluation nested deeper than the configured bound.
class SchemaError : public qorv_core::BaseError, public qorv_core::ValueErrorKind {
  QORV_CORE_ERROR_BODY(SchemaError, qorv_core::BaseError)
};

// One failed assertion.
struct ValidationError {
  std::string instance_location;  // JSON Pointer into the instance ("" is the root)
  std::string keyword_location;   // JSON Pointer along the evaluation path of the schema, through $ref
  std::string keyword;            // the failing keyword ("type", "required", "false" for a false schema)
  std::string message;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

struct ValidationResult {
  std::vector<ValidationError> errors;

  bool valid() const { return errors.empty(); }
  explicit operator bool() const { return valid(); }
};

// Schema documents known by URI, for references that leave the schema being compiled.
class SchemaRegistry {
 public:
  // Adds a document under `uri` (absolute, without fragment). A later add replaces an earlier one.
  void add(std::string uri, boost::json::value schema);
  std::shared_ptr<const boost::json::value> find(const std::string& uri) const;

 private:
  std::map<std::string, std::shared_ptr<const boost::json::value>, std::less<>> documents_;
};

struct CompileOptions {
  // Check the schema against the draft 2020-12 meta-schema before compiling it.
  bool check_meta_schema = true;
  // Extra documents for references; the draft 2020-12 meta-schemas are always known.
  const SchemaRegistry* registry = nullptr;
  // Deepest nesting of schema evaluation (a self-referential schema on deep input); deeper
  // evaluation raises SchemaError.
  std::size_t max_depth = 256;
};

class Validator {
 public:
  // Compiles `schema` (an object or a boolean). Raises SchemaError when it is unusable.
  static Validator compile(const boost::json::value& schema, const CompileOptions& options = {});

  // Validates one instance and reports every failed assertion.
  ValidationResult validate(const boost::json::value& instance) const;
  // Validates one instance, stopping at the first failure.
  bool is_valid(const boost::json::value& instance) const;

  Validator(const Validator&) = default;
  Validator& operator=(const Validator&) = default;
  Validator(Validator&&) noexcept = default;
  Validator& operator=(Validator&&) noexcept = default;
  ~Validator();

  struct Compiled;

 private:
  explicit Validator(std::shared_ptr<const Compiled> compiled);
  std::shared_ptr<const Compiled> compiled_;
};

// Checks `schema` against the draft 2020-12 meta-schema and the rules it cannot express (resolvable
// references, valid regular expressions); the errors name the offending schema locations.
ValidationResult check_schema(const boost::json::value& schema, const SchemaRegistry* registry = nullptr);

// The URI of the draft 2020-12 meta-schema.
inline constexpr const char* kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// One reference token of a JSON Pointer: "~" as "~0", "/" as "~1".
std::string escape_pointer_token(std::string_view token);

}  // namespace qorv_zavodizod::json_schema
