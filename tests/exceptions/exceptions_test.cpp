/*
 * Pins down the error classes that callers see: their codes, default texts, recovery hints,
 * inheritance and printed forms. The catalogue tests read the static class information and catch
 * thrown errors by base type, while the later ones build single errors and inspect the message,
 * the ordered debug entries and the text modes. Some of the state is shared by the whole process,
 * namely the one-time verbose warning and the class-level text mode, so the test that uses them
 * resets the first before it starts and clears the second at its end. Log output is checked
 * through a capture object that must exist before the code that logs.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace ex = qorv_zavodizod::exceptions;
namespace qc = qorv_core;

namespace {

// One expected catalogue row. info is a reference to the class's static information, so nothing is
// copied and the checks read what users of the class read.
struct CodeCase {
  const qc::ErrorClassInfo& info;
  const char* name;
  const char* code;
  const char* message;
  // Whether the recovery object has a retryable entry at all, not what value it holds.
  bool retryable;
};

// Returns the keys in the order the map yields them, so comparing with a vector checks order as
// well as content.
std::vector<std::string> keys_of(const qc::DebugInfo& info) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : info) keys.push_back(k);
  return keys;
}

}  // namespace

// Code and default text are matched exactly, so rewording a message or renaming a code has to be
// repeated in this table. Five rows are marked retryable: connection, time-out, provider internal,
// overloaded and rate limit.
TEST(ErrorCatalogue, CodesDefaultMessagesAndRecoveryReadOnTheClass) {
  const CodeCase cases[] = {
      {ex::APIConnectionError::static_class_info(), "APIConnectionError", "QORV-INF-API-CONNECTION",
       "Unable to connect to the provider due to network issues or service downtime. Please try again later.", true},
      {ex::APITimeoutError::static_class_info(), "APITimeoutError", "QORV-INF-API-TIMEOUT",
       "The request to the model provider timed out. Try again or adjust the timeout setting.", true},
      {ex::ContextOverflowError::static_class_info(), "ContextOverflowError", "QORV-INF-CONTEXT-OVERFLOW",
       "The input size is too large. Please reduce the input size and try again.", false},
      {ex::FileOperationError::static_class_info(), "FileOperationError", "QORV-INF-FILE-OPERATION",
       "File operation failed. Check the file and its status, then try again.", false},
      {ex::InvokerRuntimeError::static_class_info(), "InvokerRuntimeError", "QORV-INF-RUNTIME",
       "An unexpected error occurred during model invocation. Please try again or contact support if the problem "
       "persists.",
       false},
      {ex::MissingOutputItemError::static_class_info(), "MissingOutputItemError", "QORV-INF-MISSING-OUTPUT-ITEM",
       "The model output is missing required output item types. Please try again or adjust the requested output "
       "types.",
       false},
      {ex::ModelNotFoundError::static_class_info(), "ModelNotFoundError", "QORV-INF-MODEL-NOT-FOUND",
       "Model not found. Please check your model configuration and try again.", false},
      {ex::OperationUnsupportedError::static_class_info(), "OperationUnsupportedError",
       "QORV-INF-UNSUPPORTED-OPERATION",
       "Operation is unsupported. Please use a supported operation or provider and try again.", false},
      {ex::ProviderAuthError::static_class_info(), "ProviderAuthError", "QORV-INF-AUTH",
       "Authorization failed due to issue with API Key. Check your API key and try again.", false},
      {ex::ProviderBillingError::static_class_info(), "ProviderBillingError", "QORV-INF-BILLING",
       "The provider account cannot be billed. Prepaid credits are exhausted or a spend limit has been reached. "
       "Update the account billing details and try again.",
       false},
      {ex::ProviderConflictError::static_class_info(), "ProviderConflictError", "QORV-INF-CONFLICT",
       "The request could not be completed due to a conflict with the current state of the resource. Please refresh "
       "the resource state and try again.",
       false},
      {ex::ProviderInternalError::static_class_info(), "ProviderInternalError", "QORV-INF-PROVIDER-INTERNAL",
       "Internal server error from the model provider. Please try again later.", true},
      {ex::ProviderInvalidArgsError::static_class_info(), "ProviderInvalidArgsError", "QORV-INF-INVALID-ARGS",
       "Invalid model parameters format or structure. Check your request and try again.", false},
      {ex::ProviderOverloadedError::static_class_info(), "ProviderOverloadedError", "QORV-INF-OVERLOADED",
       "The model provider engine is currently overloaded. Please try again later.", true},
      {ex::ProviderRateLimitError::static_class_info(), "ProviderRateLimitError", "QORV-INF-RATE-LIMIT",
       "The request was rate limited. Please try again later.", true},
      {ex::SkillOperationError::static_class_info(), "SkillOperationError", "QORV-INF-SKILL-OPERATION",
       "Skill operation failed. Please check the skill and operation status and try again.", false},
      {ex::ZavodizodAttributeError::static_class_info(), "ZavodizodAttributeError", "QORV-INF-ATTRIBUTE",
       "A required attribute is not available. Initialize the component before use and retry.", false},
      {ex::ZavodizodFileNotFoundError::static_class_info(), "ZavodizodFileNotFoundError", "QORV-INF-FILE-NOT-FOUND",
       "The file was not found. Check the file path and retry.", false},
      {ex::ZavodizodNotImplementedError::static_class_info(), "ZavodizodNotImplementedError",
       "QORV-INF-NOT-IMPLEMENTED", "This functionality is not implemented. Override it in a subclass.", false},
      {ex::ZavodizodOSError::static_class_info(), "ZavodizodOSError", "QORV-INF-OS",
       "An operating system or environment error occurred. Check the environment and resources, then retry.", false},
      {ex::ZavodizodRuntimeError::static_class_info(), "ZavodizodRuntimeError", "QORV-INF-RUNTIME-ERR",
       "The operation failed unexpectedly. Retry, and if it keeps failing, report the issue with the error code.",
       false},
      {ex::ZavodizodTypeError::static_class_info(), "ZavodizodTypeError", "QORV-INF-TYPE",
       "The value has an unsupported type. Provide a supported type and try again.", false},
      {ex::ZavodizodValueError::static_class_info(), "ZavodizodValueError", "QORV-INF-VALIDATION",
       "The value or configuration is invalid. Check the provided values and try again.", false},
  };
  qc::testing::LogCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.info.name, c.name);
    EXPECT_EQ(c.info.code, c.code);
    EXPECT_EQ(c.info.default_message, c.message);
    EXPECT_FALSE(c.info.abstract);
    // Errors that are not retryable have no such key, so adding "retryable": false to one of them
    // would break this check.
    EXPECT_EQ(c.info.recovery.contains("retryable"), c.retryable);
    // Invoker errors pass too, since their base derives from the library base.
    EXPECT_TRUE(c.info.is_a(ex::BaseZavodizodError::static_class_info()));
  }
  // Defining the catalogue logs no missing-code warning.
  EXPECT_FALSE(capture.contains("does not define a `code`"));
}

TEST(ErrorCatalogue, HandlersMatchByLibraryBaseAndStandardKind) {
  // Throws what make returns and records which types the caught object can be seen as. An
  // exception outside std::exception would pass through this handler and fail the calling test.
  auto matches = [](auto&& make) {
    // The braces set every flag to false, so a flag is true only when the handler has set it.
    struct M { bool invoker, library, not_impl, value, std_ex; } m{};
    try {
      throw make();
    } catch (const std::exception& e) {
      m.std_ex = true;
      // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, and it can
      // reach a base on another branch of the hierarchy, which the kind checks below need.
      m.invoker = dynamic_cast<const ex::BaseInvokerError*>(&e) != nullptr;
      m.library = dynamic_cast<const ex::BaseZavodizodError*>(&e) != nullptr;
      m.not_impl = dynamic_cast<const qc::NotImplementedErrorKind*>(&e) != nullptr;
      m.value = dynamic_cast<const qc::ValueErrorKind*>(&e) != nullptr;
    }
    return m;
  };
  auto unsupported = matches([] { return ex::OperationUnsupportedError(); });
  // One object answers to four views at once: standard exception, invoker error, library error and
  // the not-implemented kind.
  EXPECT_TRUE(unsupported.std_ex && unsupported.invoker && unsupported.library && unsupported.not_impl);
  auto rate = matches([] { return ex::ProviderRateLimitError(); });
  EXPECT_TRUE(rate.invoker && rate.library);
  EXPECT_FALSE(rate.not_impl);
  auto runtime = matches([] { return ex::InvokerRuntimeError(); });
  EXPECT_FALSE(runtime.not_impl);
  auto value = matches([] { return ex::ZavodizodValueError(); });
  EXPECT_TRUE(value.std_ex && value.library && value.value);
  // Library errors raised outside an invoker must not be caught by handlers meant for provider
  // failures.
  EXPECT_FALSE(value.invoker);
  auto not_impl = matches([] { return ex::ZavodizodNotImplementedError(); });
  EXPECT_TRUE(not_impl.not_impl && !not_impl.invoker);

  // Checks a real handler as well as the casts. If the kind were not an accessible, unambiguous
  // base, the handler would not match and the exception would leave the test as a failure.
  try {
    throw ex::ZavodizodValueError();
  } catch (const qc::ValueErrorKind&) {
    SUCCEED();
  }
}

TEST(LibraryErrorBase, DefaultMessageAndSingleClassNameEntry) {
  ex::ZavodizodValueError e;
  EXPECT_EQ(e.message(), "The value or configuration is invalid. Check the provided values and try again.");
  // what() carries the same plain text as message(), without class name or debug entries.
  EXPECT_STREQ(e.what(), "The value or configuration is invalid. Check the provided values and try again.");
  // With no debug information and no cause given, class_name is the only entry; the error_type,
  // original_message and traceback entries come from a cause.
  EXPECT_EQ(keys_of(e.debug_info()), std::vector<std::string>{"class_name"});
  EXPECT_EQ(*e.debug_info().find("class_name"), "ZavodizodValueError");
}

// Entry order is part of what the printed dump shows, so the tests compare whole key lists. New
// keys go to the end, while a key the caller already gave keeps its position even when its value
// is replaced.
TEST(LibraryErrorBase, DebugInfoOrderAndOverwrites) {
  // The given key first, then class_name and the wrapped error's entries.
  std::exception_ptr cause;
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    cause = std::current_exception();
  }
  ex::ZavodizodRuntimeError e("failed", {.debug_info = {{"model", "x"}}, .error = cause});
  EXPECT_EQ(keys_of(e.debug_info()),
            (std::vector<std::string>{"model", "class_name", "error_type", "original_message", "traceback"}));
  // The type is stored without its namespace: std::runtime_error becomes "runtime_error".
  EXPECT_EQ(*e.debug_info().find("error_type"), "runtime_error");
  EXPECT_EQ(*e.debug_info().find("original_message"), "boom");
  // Pointer equality holds only for the same exception object, so the cause is kept and not
  // rebuilt.
  EXPECT_EQ(e.cause(), cause);

  // A given non-empty class_name stays; an empty one is replaced in its place; given
  // error_type/original_message are overwritten in place.
  qc::DebugInfo given{{"class_name", ""}, {"original_message", "old"}, {"error_type", "old"}};
  // nullopt selects the default message. The map is passed as a named variable so that it can be
  // examined afterwards.
  ex::ZavodizodValueError f(std::nullopt, {.debug_info = given, .error = cause});
  EXPECT_EQ(keys_of(f.debug_info()),
            (std::vector<std::string>{"class_name", "original_message", "error_type", "traceback"}));
  EXPECT_EQ(*f.debug_info().find("class_name"), "ZavodizodValueError");
  EXPECT_EQ(*f.debug_info().find("error_type"), "runtime_error");
  EXPECT_EQ(*given.find("class_name"), "");  // caller's map unchanged

  // Nothing but an empty class_name is filled in, so "Custom" survives.
  ex::ZavodizodValueError g(std::nullopt, {.debug_info = {{"class_name", "Custom"}}});
  EXPECT_EQ(*g.debug_info().find("class_name"), "Custom");
}

TEST(LibraryErrorBase, TracebackHoldsTheCauseChainOldestFirst) {
  std::exception_ptr outer;
  try {
    try {
      throw ex::ZavodizodOSError("disk gone");
    } catch (...) {
      // Captures the exception being handled, the disk error, inside the new one. It has to be
      // called within the handler, or there would be nothing to nest.
      std::throw_with_nested(std::runtime_error("read failed"));
    }
  } catch (...) {
    outer = std::current_exception();
  }
  ex::ZavodizodRuntimeError e(std::nullopt, {.error = outer});
  // Copied into a string so that both searches run over the same text. The entry is there because
  // the error was built with a cause.
  std::string trace(e.debug_info().find("traceback")->get_string());
  auto inner_pos = trace.find("ZavodizodOSError: disk gone");
  auto outer_pos = trace.find("read failed");
  // Both texts must be found before their positions are compared, since npos is the largest value
  // and would make the order check meaningless.
  ASSERT_NE(inner_pos, std::string::npos);
  ASSERT_NE(outer_pos, std::string::npos);
  // The nested disk error happened first and stands first, the reverse of the outermost-first
  // order used when an error chain is printed.
  EXPECT_LT(inner_pos, outer_pos);
}

// The invoker's name fills two places, the bracketed message prefix and the class_name debug
// entry. An empty name counts as absent in both: {message "slow down", class_name ""} gives "slow
// down" with no brackets, and the debug entry falls back to ProviderRateLimitError. An empty
// message likewise falls back to the class default, so {"", "X"} reads "[X] The request was rate
// limited...".
TEST(InvokerErrorBase, MessagePrefixAndClassNameRules) {
  struct Case {
    ex::InvokerErrorArgs args;
    std::string message;
    std::string invoker_class_name;
    std::string debug_class_name;
  } cases[] = {
      {{.class_name = "OpenAILMInvoker"}, "[OpenAILMInvoker] The request was rate limited. Please try again later.",
       "OpenAILMInvoker", "OpenAILMInvoker"},
      {{.message = "", .class_name = "X"}, "[X] The request was rate limited. Please try again later.", "X", "X"},
      {{.message = "slow down", .class_name = ""}, "slow down", "", "ProviderRateLimitError"},
      {{}, "The request was rate limited. Please try again later.", "", "ProviderRateLimitError"},
  };
  for (auto& c : cases) {
    ex::ProviderRateLimitError e(c.args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.invoker_class_name(), c.invoker_class_name);
    EXPECT_EQ(*e.debug_info().find("class_name"), c.debug_class_name.c_str());
    // The code belongs to the class and stays the same whatever arguments are given.
    EXPECT_EQ(e.code(), "QORV-INF-RATE-LIMIT");
  }
}

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
TEST(InvokerErrorBase, DeprecatedPositionalForms) {
  qc::testing::LogCapture capture;
  const std::string warning =
      "Passing class_name as first positional argument will be removed in v0.7. Use keyword arguments instead.";
  // A positional name beats the named one, so "Named" is discarded.
  ex::ModelNotFoundError one("Pos", {.class_name = "Named"});
  EXPECT_EQ(one.invoker_class_name(), "Pos");
  // A positional message of nullopt counts as not given, which lets the named "kept" through; in
  // the next case the positional "given" wins over "ignored".
  ex::ModelNotFoundError two("Pos", std::nullopt, {.message = "kept"});
  EXPECT_EQ(two.message(), "[Pos] kept");
  ex::ModelNotFoundError three("Pos", "given", {.message = "ignored"});
  EXPECT_EQ(three.message(), "[Pos] given");
  // Each of the three constructions warns, unlike the verbose text warning, which comes once per
  // process. The logger name is part of the check.
  EXPECT_EQ(capture.messages("qorv_zavodizod.exceptions.exceptions", qc::LogLevel::warning),
            (std::vector<std::string>{warning, warning, warning}));

  std::vector<std::optional<std::string>> too_many{"a", "b", "c"};
  try {
    // The list is rejected for its length alone, and that length, 3, appears in the message.
    ex::BaseInvokerError::_handle_positional_args(too_many, std::nullopt, std::nullopt);
    FAIL();
  } catch (const ex::ZavodizodTypeError& e) {
    EXPECT_EQ(e.message(),
              "BaseInvokerError() takes at most 2 positional arguments but 3 were given. Pass at most one positional "
              "argument and retry.");
  }
}
#pragma clang diagnostic pop

TEST(InvokerErrorBase, StrModesVerboseDumpAndOneTimeWarning) {
  // The warning flag is shared by all invoker errors, so an earlier test may already have raised
  // it; without the reset, the single warning expected below might never come.
  ex::BaseInvokerError::_reset_verbose_warned();
  qc::testing::LogCapture capture;
  ex::APITimeoutError e({.message = "late", .class_name = "Inv", .debug_info = {{"detail", "a\nb\n"}}});
  // Continuation lines of a value are indented by four spaces. The value "a\nb\n" therefore gives
  // "a", then an indented "b", then a line of four spaces for the empty text after the last
  // newline. The caller's detail entry precedes class_name, which is added later.
  const std::string dump =
      "APITimeoutError: [Inv] late\nDebug Info:\n  detail: a\n    b\n    \n  class_name: Inv";
  EXPECT_EQ(e.verbose(), dump);
  EXPECT_TRUE(capture.messages().empty());  // verbose() alone never warns
  EXPECT_EQ(e.str(), dump);
  EXPECT_EQ(e.repr(), dump);
  // A second error of another class asks for its text too, to show that the flag is not kept per
  // object or per class.
  ex::ProviderAuthError other({.message = "x"});
  (void)other.str();
  const std::string warning =
      "`str()` and `repr()` of invoker errors currently return the verbose debug dump and will return only the clean "
      "message in v0.7. Use `.verbose()` to get the debug dump explicitly.";
  // Three verbose texts were requested, by two str() calls and one repr(), yet the captured log
  // holds one message.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{warning});

  e.set_str_mode(ex::ErrorStrMode::MESSAGE.str());
  EXPECT_EQ(e.str(), "[Inv] late");
  // In message mode repr() still names the class, in the form of a constructor call, while str()
  // gives the message alone.
  EXPECT_EQ(e.repr(), "APITimeoutError('[Inv] late')");
  e.set_str_mode("VERBOSE");  // any other text behaves as MESSAGE
  EXPECT_EQ(e.str(), "[Inv] late");

  // Class-level mode applies to that class only, an instance mode wins over it.
  ex::BaseInvokerError::set_class_str_mode(ex::APITimeoutError::static_class_info(), "message");
  // Neither a nor b has a mode of its own, so each follows its class: a prints the clean message,
  // and b keeps the verbose default.
  ex::APITimeoutError a({.message = "m"});
  ex::APIConnectionError b({.message = "m"});
  EXPECT_EQ(a.str(), "m");
  EXPECT_EQ(b.str(), "APIConnectionError: m\nDebug Info:\n  class_name: APIConnectionError");
  a.set_str_mode("verbose");
  EXPECT_EQ(a.str(), "APITimeoutError: m\nDebug Info:\n  class_name: APITimeoutError");
  // nullopt removes the class mode again. Left in place, it would change the text of every later
  // APITimeoutError in the process.
  ex::BaseInvokerError::set_class_str_mode(ex::APITimeoutError::static_class_info(), std::nullopt);
}

// Tells apart three ways of leaving out a code. nullopt inherits the parent's code and message
// with a warning, an empty string is an explicit value that turns the code into QORV-INF-UNKNOWN
// and leaves the message empty, and a class declared abstract has no code and causes no warning.
TEST(InvokerErrorBase, ClassDefinitionRulesForMissingCodes) {
  qc::testing::LogCapture capture;
  auto inherit = ex::make_invoker_error_class_info("SubRate", ex::ProviderRateLimitError::static_class_info(),
                                                   std::nullopt, std::nullopt);
  EXPECT_EQ(inherit.code, "QORV-INF-RATE-LIMIT");
  EXPECT_EQ(inherit.default_message, "The request was rate limited. Please try again later.");
  // Without a code of its own the class is marked abstract, although it reads its parent's code.
  EXPECT_TRUE(inherit.abstract);
  auto empty = ex::make_invoker_error_class_info("EmptyCode", ex::ProviderRateLimitError::static_class_info(), "",
                                                 "");
  EXPECT_EQ(empty.code, "QORV-INF-UNKNOWN");
  EXPECT_EQ(empty.default_message, "");
  auto abstract = ex::make_invoker_error_class_info("Abstract", ex::BaseInvokerError::static_class_info(),
                                                    std::nullopt, std::nullopt, {}, true);
  EXPECT_FALSE(abstract.code.has_value());
  // The whole log is compared, so this also proves that the abstract definition added no third
  // message.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "SubRate does not define a `code`. Using QORV-INF-RATE-LIMIT. Define a `code` such as "
                "`QORV-INF-<NAME>` to make this error identifiable.",
                "EmptyCode does not define a `code`. Using QORV-INF-UNKNOWN. Define a `code` such as "
                "`QORV-INF-<NAME>` to make this error identifiable."}));
}

namespace {
// A rate-limit subclass with its own code, used to show that the factories can build a derived
// type.
class QuotaSubError : public ex::ProviderRateLimitError {
  QORV_INVOKER_ERROR_BODY(QuotaSubError, ex::ProviderRateLimitError)
};
QORV_INVOKER_ERROR_INFO(QuotaSubError, ex::ProviderRateLimitError, "QORV-INF-QUOTA-SUB", std::nullopt)
}  // namespace

TEST(InvokerErrorBase, FactoriesAndPerErrorRecovery) {
  auto auth = ex::ProviderAuthError::no_organization();
  EXPECT_EQ(auth.message(), "Ensure the API key belongs to a valid organization.");
  EXPECT_EQ(auth.code(), "QORV-INF-AUTH");
  auto quota = ex::ProviderRateLimitError::insufficient_quota("OpenAILMInvoker");
  EXPECT_EQ(quota.message(),
            "[OpenAILMInvoker] The account has insufficient quota. Check your plan and billing details.");
  EXPECT_TRUE(quota.retryable());
  // The template argument chooses the returned type. The static check below makes sure the result
  // is not cut down to the base class, which would lose the subclass code.
  auto sub = ex::ProviderRateLimitError::insufficient_quota<QuotaSubError>("X");
  static_assert(std::is_same_v<decltype(sub), QuotaSubError>);
  EXPECT_EQ(sub.code(), "QORV-INF-QUOTA-SUB");
  // The subclass definition gives no recovery data, so this value comes from the rate-limit
  // parent.
  EXPECT_TRUE(sub.retryable());

  // Recovery set on one object stays with that object: both a new error of the same class and the
  // class information must remain without retry_after_seconds.
  quota.set_recovery({{"retryable", true}, {"retry_after_seconds", 2.5}});
  ex::ProviderRateLimitError plain;
  EXPECT_FALSE(plain.recovery().contains("retry_after_seconds"));
  EXPECT_FALSE(ex::ProviderRateLimitError::static_class_info().recovery.contains("retry_after_seconds"));
  // A missing retryable entry reads as false.
  EXPECT_FALSE(ex::ProviderBillingError().retryable());
}

}  // namespace QORV_UNITY_ID
