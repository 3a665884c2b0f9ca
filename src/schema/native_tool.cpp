/*
 * Builds tool configurations, each a tool type with a map of keyword arguments. The named
 * factories arrange their arguments under shared `Key` names, while `from_value` and
 * `from_str_or_dict` accept a type text or a flat map that holds the type among the options.
 * `model_validate` instead reads a nested form with `type` and `kwargs` side by side. `auth` turns
 * the stored value back into the variant that `mcp_connector` was given, and `repr` masks it.
 */
#include "qorv_zavodizod/schema/native_tool.hpp"

#include "qorv_core/pyrepr.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema {
namespace {

using utils::AnyMap;
using utils::Value;

// Null, false, zero and empty texts, lists and maps count as false. A value of another kind, such
// as a held object, counts as true.
bool truthy(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_bool()) return v.as_bool();
  if (v.is_int()) return v.as_int() != 0;
  if (v.is_double()) return v.as_double() != 0.0;
  if (v.is_string()) return !v.as_string().empty();
  if (v.is_list()) return !v.as_list().empty();
  if (v.is_map()) return !v.as_map().empty();
  return true;
}

// A missing text becomes a null value, so the key is still present in the map that `skill` builds.
Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Counterpart of `NativeTool::auth`, which looks the value up by the same types; a new alternative
// has to be added in both. No authentication and a null credentials pointer both become a null
// value.
Value auth_value(McpAuth auth) {
  return std::visit(
      [](auto&& a) -> Value {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Value();
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Value(std::move(a));
        } else if constexpr (std::is_same_v<T, std::shared_ptr<OAuthCredentials>>) {
          return a ? Value::object(std::move(a)) : Value();
        } else {
          // Takes whatever alternative is left, the token provider, and puts it behind a shared
          // pointer so that a Value can hold it as an object.
          return Value::object(std::make_shared<AccessTokenProvider>(std::move(a)));
        }
      },
      std::move(auth));
}

}  // namespace

// The options become the keyword arguments unchanged and unchecked, as in the next two factories.
NativeTool NativeTool::code_interpreter(AnyMap options) { return {NativeToolType::CODE_INTERPRETER, std::move(options)}; }

NativeTool NativeTool::image_generation(AnyMap options) { return {NativeToolType::IMAGE_GENERATION, std::move(options)}; }

NativeTool NativeTool::web_search(AnyMap options) { return {NativeToolType::WEB_SEARCH, std::move(options)}; }

NativeTool NativeTool::data_store(Value data_stores, AnyMap extra_params) {
  // Tests the value as a whole and not its elements: an empty list or text is refused, while a
  // list with one element passes whatever that element is.
  if (!truthy(data_stores)) {
    throw exceptions::ZavodizodValueError(
        "The `data_store` native tool must have at least one data store. Provide at least one data store and retry.");
  }
  return {NativeToolType::DATA_STORE,
          AnyMap{{std::string(Key::DATA_STORES), std::move(data_stores)},
                 {std::string(Key::EXTRA_PARAMS), std::move(extra_params)}}};
}

NativeTool NativeTool::mcp_server(std::string url, std::string name, std::optional<std::vector<std::string>> allowed_tools,
                                  AnyMap extra_params) {
  // Starts as null, which keeps two cases apart: no `allowed_tools` stays null, whereas an empty
  // list is stored as an empty list.
  Value tools;
  if (allowed_tools) {
    utils::ValueList list;
    for (auto& t : *allowed_tools) list.emplace_back(std::move(t));
    tools = Value(std::move(list));
  }
  // The extra parameters stay nested under a key of their own, so an entry called like one of the
  // named arguments cannot overwrite it.
  return {NativeToolType::MCP_SERVER,
          AnyMap{{std::string(Key::URL), std::move(url)},
                 {std::string(Key::NAME), std::move(name)},
                 {std::string(Key::ALLOWED_TOOLS), std::move(tools)},
                 {std::string(Key::EXTRA_PARAMS), std::move(extra_params)}}};
}

NativeTool NativeTool::mcp_connector(std::string connector_id, std::string name, McpAuth auth, AnyMap extra_params) {
  return {NativeToolType::MCP_CONNECTOR,
          AnyMap{{std::string(Key::CONNECTOR_ID), std::move(connector_id)},
                 {std::string(Key::NAME), std::move(name)},
                 {std::string(Key::AUTH), auth_value(std::move(auth))},
                 {std::string(Key::EXTRA_PARAMS), std::move(extra_params)}}};
}

NativeTool NativeTool::skill(SkillToolArgs args) {
  std::string id, type;
  std::optional<std::string> version;
  // A given skill object wins: `skill_id`, `type_` and `version` are then ignored without an
  // error.
  if (args.skill) {
    id = args.skill->id;
    type = args.skill->skill_type;
    version = args.skill->version;
  } else {
    // Without a skill object both texts must be present and non-empty. The version may be missing
    // and is then stored as null.
    if (!args.skill_id || args.skill_id->empty() || !args.type_ || args.type_->empty()) {
      throw exceptions::ZavodizodValueError(
          "Either skill or both skill_id and type_ must be provided. Provide at least one template and retry.");
    }
    id = *args.skill_id;
    type = *args.type_;
    version = args.version;
  }
  return {NativeToolType::SKILL,
          AnyMap{{std::string(Key::SKILL_ID), std::move(id)},
                 {std::string(Key::TYPE), std::move(type)},
                 {std::string(Key::VERSION), optional_text(version)},
                 {std::string(Key::EXTRA_PARAMS), std::move(args.extra_params)}}};
}

// A bare type text is handled as a map with just the type key, which ends up as a configuration
// with empty arguments.
NativeTool NativeTool::from_str_or_dict(std::string_view type) {
  return from_str_or_dict(AnyMap{{std::string(Key::TYPE), Value(type)}});
}

NativeTool NativeTool::from_str_or_dict(const AnyMap& data) {
  const Value* type = data.find(Key::TYPE);
  if (type == nullptr) {
    throw exceptions::ZavodizodValueError("Missing the " + qorv_core::pyrepr::quote(Key::TYPE) +
                                          " key in the native tool configuration. Add the 'type' key and retry.");
  }
  // Tested apart from the missing key because `as_string` below needs a text.
  if (!type->is_string()) {
    throw qorv_core::ValueError(type->repr() + " is not a valid " + std::string(NativeToolType::kEnumName));
  }
  NativeToolType member = qorv_core::validate_enum<NativeToolType>(type->as_string());
  // Works on a copy because `data` is const, and removes the type so that it is not stored twice.
  // A map with `type` and `a` gives that type and arguments holding just `a`. The argument checks
  // of the named factories are not applied on this route.
  AnyMap kwargs = data;
  kwargs.erase(Key::TYPE);
  return {member, std::move(kwargs)};
}

NativeTool NativeTool::from_value(const Value& data) {
  if (data.is_string()) return from_str_or_dict(std::string_view(data.as_string()));
  if (data.is_map()) return from_str_or_dict(data.as_map());
  throw exceptions::ZavodizodTypeError("A native tool configuration must be a type text or a map, not " +
                                       data.kind_name() + ". Provide a text or a map and retry.");
}

NativeTool NativeTool::model_validate(const AnyMap& data) {
  utils::RecordReader r("NativeTool", data);
  std::optional<NativeToolType> type;
  AnyMap kwargs;
  r.field("type", type, utils::conv::enumeration<NativeToolType>, utils::RecordReader::required);
  r.field("kwargs", kwargs, utils::conv::map);
  // Must come before `*type`, which is empty if that field could not be read.
  r.finish();
  return {*type, std::move(kwargs)};
}

// A missing key, a null and a value of an unknown kind all come back as `std::monostate`, so the
// caller cannot tell them apart.
McpAuth NativeTool::auth() const {
  const Value* v = kwargs.find(Key::AUTH);
  if (v == nullptr || v->is_null()) return std::monostate{};
  if (v->is_string()) return v->as_string();
  if (auto creds = v->get_object<OAuthCredentials>()) return creds;
  if (auto fn = v->get_object<AccessTokenProvider>()) return *fn;
  return std::monostate{};
}

std::string NativeTool::repr() const {
  // The mask goes into a copy, so `kwargs` keeps the real value for `auth`. A missing or null
  // entry is shown as it is, which lets the text still tell whether authentication was set.
  AnyMap shown = kwargs;
  if (Value* auth = shown.find(Key::AUTH); auth != nullptr && !auth->is_null()) *auth = Value(SecretStr::MASK);
  return "NativeTool(type=" + type.repr() + ", kwargs=" + shown.repr() + ")";
}

}  // namespace qorv_zavodizod::schema
