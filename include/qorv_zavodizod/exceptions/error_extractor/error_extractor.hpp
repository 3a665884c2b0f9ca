// Error extractors: an ordered chain of extraction strategies, and named extractor types built
// from strategy types.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::error_extractor {

using extractor_strategy::BaseExtractionStrategy;
using StrategyList = std::vector<std::unique_ptr<BaseExtractionStrategy>>;

// Asks its strategies in order; the first coded error wins, else InvokerRuntimeError.
class BaseErrorExtractor {
 public:
  explicit BaseErrorExtractor(StrategyList provider_strategy, std::string name = "BaseErrorExtractor");
  virtual ~BaseErrorExtractor() = default;
  BaseErrorExtractor(const BaseErrorExtractor&) = delete;
  BaseErrorExtractor& operator=(const BaseErrorExtractor&) = delete;

  // Name of the extractor's class (of its type, for generated extractors).
  const std::string& class_name() const noexcept { return name_; }

  // The coded invoker error for `error`, never null: an invoker error comes back as the same
  // pointer; a failure inside a strategy propagates.
  std::exception_ptr resolve(std::exception_ptr error, const std::string& class_name) const;
  // Same, for an error already described.
  std::exception_ptr resolve(const RawError& error, const std::string& class_name) const;

  const StrategyList& _extractors() const noexcept { return extractors_; }

 private:
  StrategyList extractors_;
  std::string name_;
};

// A strategy class: its name and a no-argument constructor.
struct StrategyType {
  std::string name;
  std::function<std::unique_ptr<BaseExtractionStrategy>()> make;
};

// The type of strategy class T. Types that are not strategies, or need constructor arguments,
// are refused when the program is built.
template <class T>
StrategyType strategy_type() {
  static_assert(std::is_base_of_v<BaseExtractionStrategy, T>,
                "Each strategy class must inherit from BaseExtractionStrategy.");
  static_assert(std::is_default_constructible_v<T>, "Each strategy class must be instantiable with no arguments.");
  return {std::string(T::static_class_name()), [] { return std::make_unique<T>(); }};
}

// A named extractor class: each construction builds a new extractor with new strategy instances.
// Types are distinct objects even when their names are equal; compare them by address.
class ExtractorType {
 public:
  using Builder = std::function<std::unique_ptr<BaseErrorExtractor>()>;
  ExtractorType(std::string name, std::vector<StrategyType> strategy_classes, Builder builder = nullptr);

  const std::string& name() const noexcept { return name_; }
  const std::vector<StrategyType>& strategy_classes() const noexcept { return strategy_classes_; }
  // A new extractor instance.
  std::unique_ptr<BaseErrorExtractor> operator()() const;

 private:
  std::string name_;
  std::vector<StrategyType> strategy_classes_;
  Builder builder_;
};

// A new extractor type from strategy types, checked in order: an empty list raises
// ZavodizodValueError; a strategy whose construction raises an error of the type kind raises
// ZavodizodTypeError (wrapping that failure); a first type whose name does not end with
// "ExtractionStrategy" raises ZavodizodValueError. The common strategy is appended unless an
// item already is one. The type is named after the first item, "ExtractionStrategy" replaced by
// "ErrorExtractor".
std::shared_ptr<const ExtractorType> make_provider_extractor(std::vector<StrategyType> strategy_classes);
std::shared_ptr<const ExtractorType> make_provider_extractor(StrategyType strategy_class);

}  // namespace qorv_zavodizod::exceptions::error_extractor
