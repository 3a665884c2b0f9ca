/*
 * Turns a failure into an invoker error by offering it to a list of strategies in order and taking
 * the first result. ExtractorType is the recipe: it holds the strategy types and, when called,
 * builds an extractor with new strategy instances. make_provider_extractor checks the strategy
 * types, names the recipe after the first one and adds the common strategy when the list has none.
 */
#include "qorv_zavodizod/exceptions/error_extractor/error_extractor.hpp"

#include "qorv_zavodizod/exceptions/extractor_strategy/common_strategy.hpp"

namespace qorv_zavodizod::exceptions::error_extractor {

using extractor_strategy::CommonExtractionStrategy;

namespace {
constexpr std::string_view STRATEGY_SUFFIX = "ExtractionStrategy";
constexpr std::string_view EXTRACTOR_SUFFIX = "ErrorExtractor";

// Swaps the suffix in a strategy name, so "VoyageExtractionStrategy" becomes
// "VoyageErrorExtractor". The search resumes after the inserted text, and further occurrences are
// replaced too.
std::string extractor_name(std::string name) {
  for (std::size_t at = name.find(STRATEGY_SUFFIX); at != std::string::npos;
       at = name.find(STRATEGY_SUFFIX, at + EXTRACTOR_SUFFIX.size()))
    name.replace(at, STRATEGY_SUFFIX.size(), EXTRACTOR_SUFFIX);
  return name;
}
}  // namespace

BaseErrorExtractor::BaseErrorExtractor(StrategyList provider_strategy, std::string name)
    : extractors_(std::move(provider_strategy)), name_(std::move(name)) {}

// An error that is already a BaseInvokerError comes back as the same pointer, so resolving twice
// does not wrap it again. Other errors are described as a RawError for the overload below.
std::exception_ptr BaseErrorExtractor::resolve(std::exception_ptr error, const std::string& class_name) const {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const BaseInvokerError&) {
    return error;
  } catch (...) {
  }
  return resolve(describe_raw_error(error), class_name);
}

// Two fixed kinds are decided before the strategies run. After that the first strategy to return a
// value wins, so list order is priority; when none does, the result is an InvokerRuntimeError with
// the original error as its cause.
std::exception_ptr BaseErrorExtractor::resolve(const RawError& error, const std::string& class_name) const {
  // Unreadable stream data is the provider's failure on every road, whatever the provider's tables say.
  if (error.view.qualified_type == STREAM_DATA_ERROR_KIND) {
    DebugInfo debug_info;
    debug_info.set("exception_name", boost::json::string(STREAM_DATA_ERROR_KIND));
    return std::make_exception_ptr(ProviderInternalError(InvokerErrorArgs{
        .message = std::nullopt,
        .class_name = class_name.empty() ? std::nullopt : std::optional(class_name),
        .debug_info = std::move(debug_info),
        .error = error.error}));
  }
  // A reply past a size limit would come again as large: the caller gets the limit and its setting.
  if (error.view.qualified_type == RESPONSE_TOO_LARGE_KIND) {
    DebugInfo debug_info;
    debug_info.set("exception_name", boost::json::string(RESPONSE_TOO_LARGE_KIND));
    return std::make_exception_ptr(InvokerRuntimeError(InvokerErrorArgs{
        .message = std::string(error.view.what()),
        .class_name = class_name.empty() ? std::nullopt : std::optional(class_name),
        .debug_info = std::move(debug_info),
        .error = error.error}));
  }
  for (const auto& strategy : extractors_)
    if (auto built = strategy->parse(error, class_name)) return built->to_exception_ptr();
  return std::make_exception_ptr(InvokerRuntimeError(InvokerErrorArgs{
      .message = std::nullopt,
      .class_name = class_name.empty() ? std::nullopt : std::optional(class_name),
      .debug_info = {},
      .error = error.error}));
}

ExtractorType::ExtractorType(std::string name, std::vector<StrategyType> strategy_classes, Builder builder)
    : name_(std::move(name)), strategy_classes_(std::move(strategy_classes)), builder_(std::move(builder)) {}

std::unique_ptr<BaseErrorExtractor> ExtractorType::operator()() const {
  // A builder takes precedence, which lets a subclass be created; without one the plain base class
  // gets freshly made strategies.
  if (builder_) return builder_();
  StrategyList strategies;
  strategies.reserve(strategy_classes_.size());
  for (const auto& type : strategy_classes_) strategies.push_back(type.make());
  return std::make_unique<BaseErrorExtractor>(std::move(strategies), name_);
}

std::shared_ptr<const ExtractorType> make_provider_extractor(StrategyType strategy_class) {
  return make_provider_extractor(std::vector<StrategyType>{std::move(strategy_class)});
}

std::shared_ptr<const ExtractorType> make_provider_extractor(std::vector<StrategyType> strategy_classes) {
  if (strategy_classes.empty())
    throw ZavodizodValueError("strategy_classes cannot be empty. Provide at least one strategy class and retry.");
  for (const auto& type : strategy_classes) {
    if (!type.make) throw ZavodizodTypeError(type.name + " must be a class. Pass a class and retry.");
    // The trial instance is discarded; it brings out a constructor failure now rather than when
    // the recipe is first used. Type errors are captured and become the cause of the error below,
    // while other exceptions pass through unchanged.
    std::exception_ptr failure;
    try {
      (void)type.make();
    } catch (const qorv_core::TypeErrorKind&) {
      failure = std::current_exception();
    }
    if (failure) {
      ZavodizodTypeError error(
          "Each strategy class must be instantiable with no arguments. Remove required constructor arguments and retry.",
          ErrorArgs{.debug_info = {}, .error = failure});
      throw error;
    }
  }
  // The first type names the extractor, so it alone must carry the suffix.
  const std::string& primary = strategy_classes.front().name;
  if (primary.size() < STRATEGY_SUFFIX.size() ||
      primary.compare(primary.size() - STRATEGY_SUFFIX.size(), STRATEGY_SUFFIX.size(), STRATEGY_SUFFIX) != 0)
    throw ZavodizodValueError(
        "The primary strategy class name must end with 'ExtractionStrategy'. Rename the strategy class and retry.");
  bool has_common = false;
  for (const auto& type : strategy_classes) {
    auto instance = type.make();
    // The cast tests an instance rather than a name, so a class derived from
    // CommonExtractionStrategy counts as well.
    if (dynamic_cast<const CommonExtractionStrategy*>(instance.get()) != nullptr) {
      has_common = true;
      break;
    }
  }
  std::string name = extractor_name(primary);
  // Added last, so the strategies the caller listed are tried first.
  if (!has_common) strategy_classes.push_back(strategy_type<CommonExtractionStrategy>());
  return std::make_shared<const ExtractorType>(std::move(name), std::move(strategy_classes));
}

}  // namespace qorv_zavodizod::exceptions::error_extractor
