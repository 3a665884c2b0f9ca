#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "lm_invoker/wire.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace wire = qorv_zavodizod::lm_invoker::wire;
namespace wex = qorv_zavodizod::exceptions;

// An integer is a JSON integer that fits int64; nothing else is read as one, and nothing is truncated.
TEST(WireHelpers, IntegerRule) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> value;  // none: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"-12", -12},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},   // uint64 past int64
      {"18446744073709551615", std::nullopt},
      {"12.0", std::nullopt},                  // a floating number, even an integral one
      {"12.7", std::nullopt},
      {"1e3", std::nullopt},
      {"\"12\"", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const boost::json::value holder = boost::json::parse(std::string(R"({"n": )") + c.json + "}");
    EXPECT_EQ(wire::as_int(holder.at("n")), c.value);
    if (c.value) {
      EXPECT_EQ(wire::int_field(&holder, "n"), c.value);
    } else {
      EXPECT_THROW((void)wire::int_field(&holder, "n"), wex::ZavodizodTypeError);
    }
  }
  // Absent, null, or no object at all: no count.
  const boost::json::value holder = boost::json::parse(R"({"n": null})");
  EXPECT_EQ(wire::int_field(&holder, "n"), std::nullopt);
  EXPECT_EQ(wire::int_field(&holder, "m"), std::nullopt);
  EXPECT_EQ(wire::int_field(nullptr, "n"), std::nullopt);
  const boost::json::value text("usage");
  EXPECT_EQ(wire::int_field(&text, "n"), std::nullopt);
}

TEST(WireHelpers, MimeTypeNeedsExactlyOneSlash) {
  EXPECT_EQ(wire::major_mime_type("image/png"), "image");
  EXPECT_EQ(wire::major_mime_type("application/vnd.api+json"), "application");
  for (const char* bad : {"image", "image/png/x", "", "a//b"}) {
    SCOPED_TRACE(bad);
    try {
      (void)wire::major_mime_type(bad);
      ADD_FAILURE() << "no error";
    } catch (const wex::ZavodizodValueError& e) {
      EXPECT_EQ(e.message().value_or(""), "Invalid MIME type '" + std::string(bad) +
                                              "'. Use a MIME type of the form type/subtype and retry.");
    }
  }
}

TEST(WireHelpers, ResponseSchemaIsSetUnlessAbsentOrAnEmptyMap) {
  using qorv_zavodizod::schema::ResponseSchema;
  EXPECT_FALSE(wire::has_response_schema(std::nullopt));
  EXPECT_FALSE(wire::has_response_schema(ResponseSchema(boost::json::object{})));
  EXPECT_TRUE(wire::has_response_schema(ResponseSchema(boost::json::object{{"type", "object"}})));
}

}  // namespace

}  // namespace QORV_UNITY_ID
