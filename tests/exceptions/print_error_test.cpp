/*
 * Checks how exceptions are turned into text for people: one error on its own, a whole chain of
 * causes, and an error attached to a log record. Errors are built with a cause or with
 * std::throw_with_nested, wrapped in an exception_ptr and passed to the describing or printing
 * functions, whose output is compared as text. Where the text mode matters it must be set on the
 * error before wrapping, because make_exception_ptr stores a copy.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "qorv_core/logging.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/print_error.hpp"
#include "qorv_zavodizod/exceptions.hpp"

namespace QORV_UNITY_ID {

namespace ex = qorv_zavodizod::exceptions;

TEST(PrintError, NamesTheClassOnceInEveryTextForm) {
  const auto verbose = std::make_exception_ptr(ex::ProviderInternalError({.message = "The provider failed."}));
  ex::ProviderInternalError message_error({.message = "The provider failed."});
  message_error.set_str_mode("message");
  const auto message_form = std::make_exception_ptr(message_error);
  // The verbose form already starts with the class name and the message form does not, so both
  // must come out with the name exactly once at the front.
  for (const auto& error : {verbose, message_form}) {
    const std::string text = qorv_core::describe_exception(error);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("ProviderInternalError: The provider failed.", 0), 0u) << text;
    EXPECT_EQ(text.find("ProviderInternalError: ProviderInternalError"), std::string::npos) << text;
  }
  // Library errors are shown without their namespace, standard ones keep "std::".
  EXPECT_EQ(qorv_core::describe_exception(std::make_exception_ptr(qorv_core::ValueError("bad"))), "ValueError: bad");
  EXPECT_EQ(qorv_core::describe_exception(std::make_exception_ptr(std::runtime_error("plain"))),
            "std::runtime_error: plain");
}

// The chain crosses two kinds of link: the cause given to the outer error, then the exception
// nested by the standard library. The printer has to follow both.
TEST(PrintError, PrintsTheErrorThenEachCauseOutermostFirst) {
  // A library error's cause, then an exception nested with std::throw_with_nested.
  std::exception_ptr nested;
  try {
    try {
      throw std::runtime_error("socket closed");
    } catch (...) {
      std::throw_with_nested(qorv_core::net::ConnectionError("Could not connect to api.example.com:443."));
    }
  } catch (...) {
    nested = std::current_exception();
  }
  ex::APIConnectionError outer({.message = "Unable to connect.", .error = nested});
  outer.set_str_mode("message");

  std::ostringstream out;
  qorv_core::print_error(out, std::make_exception_ptr(outer));
  EXPECT_EQ(out.str(),
            "error: APIConnectionError: Unable to connect.\n"
            "  caused by: ConnectionError: Could not connect to api.example.com:443.\n"
            "  caused by: std::runtime_error: socket closed\n");
  // No error gives an empty text, not an "error:" line with nothing after it.
  EXPECT_EQ(qorv_core::describe_error_chain(nullptr), "");

  // The verbose form's debug lines sit under their error's line.
  const std::string verbose = qorv_core::describe_error_chain(std::make_exception_ptr(
      ex::APIConnectionError({.message = "Unable to connect.", .error = nested})));
  // Debug lines are indented by four spaces, deeper than the two of "caused by", so they read as
  // part of the error above them.
  EXPECT_EQ(verbose.rfind("error: APIConnectionError: Unable to connect.\n    Debug Info:\n", 0), 0u) << verbose;
  EXPECT_NE(verbose.find("\n  caused by: ConnectionError: Could not connect"), std::string::npos) << verbose;
}

namespace provider {
// Lives in a namespace so that the tests can see how a qualified name is shown.
struct ServiceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace provider

// An error thrown with std::throw_with_nested is shown under its own class, in the chain and in
// the debug information of the error it caused, not under the standard library's wrapper.
TEST(PrintError, AnErrorThrownWithNestedIsNamedByItsOwnClass) {
  std::exception_ptr nested;
  try {
    try {
      throw std::runtime_error("socket closed");
    } catch (...) {
      std::throw_with_nested(provider::ServiceError("The service failed."));
    }
  } catch (...) {
    nested = std::current_exception();
  }
  ex::APIConnectionError outer({.message = "Unable to connect.", .error = nested});
  outer.set_str_mode("message");
  const std::string chain = qorv_core::describe_error_chain(std::make_exception_ptr(outer));
  EXPECT_NE(chain.find("\n  caused by: "), std::string::npos) << chain;
  // The search starts at "provider::" and not right after "caused by: ", because the enclosing
  // namespace comes from a macro and may appear before it.
  EXPECT_NE(chain.find("provider::ServiceError: The service failed.\n  caused by: std::runtime_error: socket closed\n"),
            std::string::npos)
      << chain;
  // Both spellings are searched because the wrapper's name differs between standard libraries and
  // find is case-sensitive.
  EXPECT_EQ(chain.find("nested"), std::string::npos) << chain;
  EXPECT_EQ(chain.find("Nested"), std::string::npos) << chain;
  const boost::json::value* type = outer.debug_info().find("error_type");
  ASSERT_NE(type, nullptr);
  // The debug entry holds the bare class name, while the chain above shows the qualified one.
  EXPECT_EQ(*type, boost::json::value("ServiceError"));
  EXPECT_EQ(qorv_core::demangled_type_name(typeid(std::runtime_error)), "std::runtime_error");
}

// The library's own printing (print_error, an error attached to a log record) takes no deprecated text
// form, so it never logs the one-time warning about it.
TEST(PrintError, TakesNoDeprecatedTextForm) {
  // Starts with the flag down, so that the last check can tell whether anything here raised it.
  ex::BaseInvokerError::_reset_verbose_warned();
  qorv_core::testing::LogCapture capture;
  const auto error = std::make_exception_ptr(ex::APIConnectionError({.message = "Unable to connect.", .class_name = "Inv"}));
  std::ostringstream out;
  qorv_core::print_error(out, error);
  qorv_core::LoggerManager().get_logger("app")->error("The call failed", error);

  EXPECT_EQ(out.str().rfind("error: APIConnectionError: [Inv] Unable to connect.\n", 0), 0u) << out.str();
  // The one record is the error call itself; a warning would have added a second. ASSERT stops the
  // test before records()[0] is read from an empty list.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].exception.rfind("APIConnectionError: [Inv] Unable to connect.\n", 0), 0u);
  EXPECT_FALSE(ex::BaseInvokerError::_verbose_warned());
}

}  // namespace QORV_UNITY_ID
