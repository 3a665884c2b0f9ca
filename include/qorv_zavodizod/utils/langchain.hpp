// LangChain models from a class path and a model name, through a registry of factories that
// the application fills. No code is ever loaded by name.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::utils {

// Field names under which a LangChain model keeps its model name, in the order they are tried.
inline constexpr std::array<std::string_view, 3> MODEL_NAME_KEYS{"model", "model_name", "model_id"};

// A LangChain chat model or embeddings model as the library sees it.
class LangChainModel {
 public:
  virtual ~LangChainModel() = default;
  // Every field under its name, absent values included.
  virtual AnyMap fields() const = 0;
  virtual std::string class_name() const = 0;
  // Dotted name of the module that defines the class ("langchain_openai.chat_models.base").
  virtual std::string module_name() const = 0;
};

// Builds a model from its named arguments ("model" first, then the caller's keyword arguments).
using LangChainModelFactory = std::function<std::shared_ptr<LangChainModel>(const AnyMap& kwargs)>;

// A class path that names no registered class in a usable module.
class LangChainClassNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Registers (or replaces) the factory of a class path "<package>.<class>". A module with a
// registered class counts as an available optional package.
void register_langchain_model(std::string class_path, LangChainModelFactory factory);
// Removes a registration; true when there was one.
bool unregister_langchain_model(std::string_view class_path);

// Builds the registered class with `model` = model_name plus the keyword arguments.
// Throws ZavodizodValueError for a path without "."; the optional-package check's error when
// the module has no registered class and is not an available package; LangChainClassNotFoundError
// for a class the module lacks; qorv_core::TypeError when `model_kwargs` holds "model"; the
// factory's own errors pass unchanged.
std::shared_ptr<LangChainModel> load_langchain_model(std::string_view model_class_path, const std::string& model_name,
                                                     const AnyMap& model_kwargs);

// {"name": model name, "path": top package of the module + "." + class name}. Throws
// ZavodizodValueError when no name field holds a non-empty value.
AnyMap parse_model_data(const LangChainModel& model);

}  // namespace qorv_zavodizod::utils
