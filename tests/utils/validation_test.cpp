#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/utils/size.hpp"
#include "qorv_zavodizod/utils/validation.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace u = qorv_zavodizod::utils;
namespace s = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
using u::AnyMap;
using u::Value;

TEST(ValidateTraceAttributes, KeepsSpanValuesAndWarnsForTheRest) {
  qorv_core::testing::LogCapture logs;
  const qorv_core::Logger logger("test.trace");
  EXPECT_TRUE(u::validate_trace_attributes(std::nullopt, logger).empty());
  EXPECT_TRUE(u::validate_trace_attributes(AnyMap{}, logger).empty());
  EXPECT_TRUE(logs.records().empty());

  const AnyMap input{{"s", "x"}, {"tags", u::ValueList{"a"}}, {"b", true}, {"none", nullptr}, {"i", 3}, {"f", 0.5}};
  const auto out = u::validate_trace_attributes(input, logger);
  const u::TraceAttributes expected{{"s", std::string("x")}, {"b", true}, {"i", std::int64_t{3}}, {"f", 0.5}};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(logs.messages("test.trace", qorv_core::LogLevel::warning),
            (std::vector<std::string>{"Skipping trace attribute 'tags' with unsupported value type 'list'.",
                                      "Skipping trace attribute 'none' with unsupported value type 'none'."}));
  EXPECT_EQ(input.size(), 6u);
}

TEST(ValidateOs, MessagesAndPrefixMatch) {
  EXPECT_NO_THROW(u::validate_os({"linux"}, "LinuxMicInputStreamer", "linux"));
  EXPECT_NO_THROW(u::validate_os({"win"}, "WindowsMicInputStreamer", "win32"));
  EXPECT_NO_THROW(u::validate_os({""}, "Anything", "darwin"));
  try {
    u::validate_os({"linux"}, "LinuxMicInputStreamer", "darwin");
    FAIL();
  } catch (const ex::ZavodizodOSError& e) {
    EXPECT_EQ(e.message(),
              "The 'LinuxMicInputStreamer' is only supported on the following systems: linux. Run it on a supported "
              "system.");
  }
  try {
    u::validate_os({"linux", "darwin"}, "X", "win32");
    FAIL();
  } catch (const ex::ZavodizodOSError& e) {
    EXPECT_EQ(e.message(), "The 'X' is only supported on the following systems: linux, darwin. Run it on a supported system.");
  }
  try {
    u::validate_os(std::vector<std::string>{}, "X", "linux");
    FAIL();
  } catch (const ex::ZavodizodOSError& e) {
    EXPECT_EQ(e.message(), "The 'X' is not supported on any operating system. Use a different component.");
  }
  // On this machine.
  EXPECT_NO_THROW(u::validate_os(std::string(u::current_platform()), "Here"));
}

TEST(IsValidUrl, DeprecatedAliasWarnsEveryCall) {
  qorv_core::testing::LogCapture logs;
  for (const char* url : {"https://example.com/a", "ftp://example.com", "http://127.0.0.1/"})
    EXPECT_EQ(u::is_valid_url(url), qorv_core::is_valid_url(url)) << url;
  const auto warnings = logs.messages(u::VALIDATION_LOGGER_NAME, qorv_core::LogLevel::warning);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0],
            "Importing 'is_valid_url' from 'qorv_zavodizod.utils.validation' is deprecated. Please use 'from "
            "qorv_core.utils import is_valid_url' instead. This import path will be removed in v0.7.0.");
}

TEST(GetSize, UnitsAndFailures) {
  const Value big(std::string(1572864 - 9, 'x'));  // tag and length plus payload: 1.5 MiB
  EXPECT_EQ(u::get_size(big), 1572864.0);
  EXPECT_EQ(u::get_size(big, u::SizeUnit::KB), 1536.0);
  EXPECT_EQ(u::get_size(big, u::SizeUnit::MB), 1.5);
  const Value small(AnyMap{{"k", std::string(100, 'y')}});
  EXPECT_EQ(u::get_size(small, u::SizeUnit::KB), u::get_size(small) / 1024.0);
  EXPECT_THROW(u::get_size(small, static_cast<u::SizeUnit>(7)), qorv_core::ValueError);

  struct Opaque {};
  try {
    u::get_size(Value(u::ValueList{1, Value::object(std::make_shared<Opaque>())}));
    FAIL();
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_EQ(e.message(), "Failed to measure the size of the object. Make sure the object can be pickled, then retry.");
    EXPECT_TRUE(e.cause());
  }
  // Message lists grow with their payloads.
  const std::vector<s::Message> a{s::Message::user("hi")};
  const std::vector<s::Message> b{s::Message::user(std::string(1000, 'z'))};
  EXPECT_EQ(u::get_size(b) - u::get_size(a), 998.0);
}

}  // namespace QORV_UNITY_ID
