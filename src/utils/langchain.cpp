/*
 * Keeps a process-wide table from class paths to factories and builds chat or embedding models
 * from it by name. A lookup splits the path at its last dot, tells an unknown module from an
 * unknown class, and then calls the factory with the model name merged into the keyword arguments.
 * Table access goes through one mutex, which is released before a factory runs. The reverse
 * direction reads a model's fields and module name back into a short name and path.
 */
#include "qorv_zavodizod/utils/langchain.hpp"

#include <map>
#include <mutex>

#include "qorv_core/pyrepr.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/utils/langchain_chat_model.hpp"
#include "langchain_chat_openai.hpp"

namespace qorv_zavodizod::utils {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, LangChainModelFactory, std::less<>> factories;
};

Registry& registry() {
  // C++ initialises function-local statics once even when first calls race, so the built-in
  // entries go in without the mutex. A built-in that is later unregistered does not come back by
  // itself.
  static Registry r;
  // The library's own models are registered before any lookup.
  static const bool built_in = [] {
    r.factories.emplace(std::string(langchain::CHAT_OPENAI_CLASS_PATH), langchain::chat_openai_factory());
    r.factories.emplace(std::string(langchain::OPENAI_EMBEDDINGS_CLASS_PATH), langchain::openai_embeddings_factory());
    return true;
  }();
  (void)built_in;
  return r;
}

bool module_registered(Registry& r, std::string_view module) {
  for (const auto& [path, factory] : r.factories) {
    const std::string_view p = path;
    // The dot must follow the module directly: "a.b" matches "a.b.C" and "a.b.c.D" but not
    // "a.bc.D".
    if (p.size() > module.size() && p.starts_with(module) && p[module.size()] == '.') return true;
  }
  return false;
}

// Empty, zero and false values do not name a model.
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

}  // namespace

void register_langchain_model(std::string class_path, LangChainModelFactory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // An existing entry for the same path is replaced, built-in ones included.
  r.factories[std::move(class_path)] = std::move(factory);
}

bool unregister_langchain_model(std::string_view class_path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.factories.find(class_path);
  if (it == r.factories.end()) return false;
  r.factories.erase(it);
  return true;
}

std::shared_ptr<LangChainModel> load_langchain_model(std::string_view model_class_path, const std::string& model_name,
                                                     const AnyMap& model_kwargs) {
  const auto dot = model_class_path.rfind('.');
  if (dot == std::string_view::npos)
    throw exceptions::ZavodizodValueError("Invalid format: " + qorv_core::pyrepr::quote(model_class_path) +
                                          ". Expected '<package>.<class>'. Use the format '<package>.<class>' and "
                                          "retry.");
  const std::string_view module = model_class_path.substr(0, dot);
  const std::string_view class_name = model_class_path.substr(dot + 1);

  // The factory is copied out under the lock and called after it is released. The mutex is not
  // recursive, so a factory that registers models itself would otherwise deadlock.
  LangChainModelFactory factory;
  bool module_known = false;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    module_known = !module.empty() && module_registered(r, module);
    if (const auto it = r.factories.find(model_class_path); it != r.factories.end()) factory = it->second;
  }
  // A module with at least one registered class skips the package check, so a wrong class name
  // there ends in the class-not-found error below.
  if (!module_known) qorv_core::check_optional_packages(module);
  if (!factory)
    throw LangChainClassNotFoundError("module " + qorv_core::pyrepr::quote(module) + " has no attribute " +
                                      qorv_core::pyrepr::quote(class_name));
  if (model_kwargs.contains("model"))
    throw qorv_core::TypeError(std::string(class_name) + "() got multiple values for keyword argument 'model'");
  AnyMap kwargs{{"model", model_name}};
  for (const auto& [key, value] : model_kwargs) kwargs.set(key, value);
  return factory(kwargs);
}

AnyMap parse_model_data(const LangChainModel& model) {
  const AnyMap fields = model.fields();
  std::optional<Value> name;
  for (const auto key : MODEL_NAME_KEYS) {
    const Value* v = fields.find(key);
    if (v != nullptr && truthy(*v)) {
      name = *v;
      break;
    }
  }
  if (!name)
    throw exceptions::ZavodizodValueError(
        "The model name is not found in the model data. Use a model name that exists and retry.");
  const std::string module = model.module_name();
  // Only the first segment is kept: "langchain_openai.chat_models.base" with class "ChatOpenAI"
  // gives "langchain_openai.ChatOpenAI". Without a dot, find returns npos and substr keeps the
  // whole name.
  const std::string package = module.substr(0, module.find('.'));
  return AnyMap{{"name", *name}, {"path", package + "." + model.class_name()}};
}

}  // namespace qorv_zavodizod::utils
