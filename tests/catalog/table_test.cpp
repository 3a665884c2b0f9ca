// The catalog base: cell readers, the column check, the CSV reader, the credential choice of the
// worksheet source, and building and lookup.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_test_support.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/catalog.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace cat = qorv_zavodizod::catalog;
namespace exc = qorv_zavodizod::exceptions;
using catalog_test::message_of;
using catalog_test::TempFile;
using qorv_core::testing::LogCapture;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;
using qorv_zavodizod::utils::ValueList;

// A NaN is not equal to itself, so the CSV test recognises such cells with is_double and
// std::isnan instead of comparing them with this constant.
const Value kNaN(std::numeric_limits<double>::quiet_NaN());

// The reader returns a Value, not a string. Cells that count as empty, zero and false among them,
// all collapse to "", while any other cell keeps its type and content: 5 stays a number and " a "
// keeps its spaces. The text match is case-sensitive, so "nan" is blanked but "NaN" survives.
TEST(CellReaders, TextCellTreatsEmptyValuesAsEmptyText) {
  struct Case {
    const char* label;
    Value cell;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"not-a-number", kNaN, Value("")},
      {"text nan", Value("nan"), Value("")},
      {"text NaN", Value("NaN"), Value("NaN")},
      {"zero", Value(0), Value("")},
      {"false", Value(false), Value("")},
      {"null", Value(), Value("")},
      {"empty map", Value(AnyMap{}), Value("")},
      {"five", Value(5), Value(5)},
      {"untrimmed text", Value(" a "), Value(" a ")},
      {"map", Value(AnyMap{{"k", 1}}), Value(AnyMap{{"k", 1}})},
  };
  for (const auto& c : cases) {
    const cat::Row row{{"col", c.cell}};
    EXPECT_EQ(cat::_extract_string_data(row, "col"), c.expected) << c.label;
  }
  // A column the row lacks reads like an empty cell and does not throw, so callers cannot tell the
  // two apart here.
  EXPECT_EQ(cat::_extract_string_data(cat::Row{}, "absent"), Value(""));
}

// Text cells go through the JSON parser, and its result is not forced into a map: "[1, 2]" comes
// back as a list and "\"x\"" as the text x. Code that needs a map must therefore check the type
// itself.
TEST(CellReaders, MapCellParsesJsonAndCopiesMaps) {
  struct Case {
    const char* label;
    Value cell;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"empty CSV cell", kNaN, Value(AnyMap{})},
      {"object text", Value(R"({"a": 1})"), Value(AnyMap{{"a", 1}})},
      {"array text", Value("[1, 2]"), Value(ValueList{1, 2})},
      {"JSON string", Value(R"("x")"), Value("x")},
  };
  for (const auto& c : cases) EXPECT_EQ(cat::_extract_dict_data(cat::Row{{"col", c.cell}}, "col"), c.expected) << c.label;

  // Invalid JSON reads as an empty map, with a warning that names the column and not the text.
  LogCapture logs;
  EXPECT_EQ(cat::_extract_dict_data(cat::Row{{"config", "{secret-ish"}}, "config"), Value(AnyMap{}));
  const auto warnings = logs.messages("Catalog", qorv_core::LogLevel::warning);
  // An assertion, because the next lines index warnings[0] and must not run on an empty list.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("'config'"), std::string::npos);
  EXPECT_EQ(warnings[0].find("secret-ish"), std::string::npos);

  // A number is no JSON text: a type error, not an empty map.
  EXPECT_THROW(cat::_extract_dict_data(cat::Row{{"col", 5}}, "col"), exc::ZavodizodTypeError);

  // A map cell comes back as a copy; the row keeps its own entries.
  const cat::Row row{{"col", AnyMap{{"nested", AnyMap{{"x", 1}}}}}};
  Value copy = cat::_extract_dict_data(row, "col");
  // The key is added beside "nested", so this covers the top level of the copy only; nothing
  // inside "nested" is changed.
  copy.as_map().set("added", true);
  EXPECT_FALSE(row.at("col").as_map().contains("added"));
}

// The check takes one row, the required names and, optionally, the names that are allowed but not
// needed. Missing names are gathered into one message in the order of the required list.
TEST(ColumnCheck, NamesMissingColumnsAndWarnsAboutExtraOnes) {
  const std::string message = message_of<exc::ZavodizodValueError>(
      [] { cat::_validate_columns(cat::Row{{"name", "x"}}, {"name", "system", "user"}); });
  EXPECT_EQ(message, "Missing required columns: system, user. Add the missing columns to the data and retry.");

  LogCapture logs;
  // An empty cell still counts as present.
  cat::_validate_columns(cat::Row{{"name", kNaN}, {"opt", "o"}, {"notes", "n"}}, {"name"}, {"opt"});
  // Comparing the whole list also shows that neither the optional "opt" nor the empty "name" cell
  // caused a warning.
  EXPECT_EQ(logs.messages("Catalog", qorv_core::LogLevel::warning),
            std::vector<std::string>{"Ignoring extra columns: notes"});
}

TEST(CsvReader, ReadsQuotedFieldsEmptyCellsAndLineEnds) {
  // The three leading bytes are a UTF-8 byte order mark. Were they kept, the first column would
  // not be called "name" and the check of the keys would fail. The records then mix CRLF and LF
  // ends, a line break inside quotes, a blank line and a record with too few fields.
  const cat::Rows rows = cat::detail::parse_csv(
      "\xEF\xBB\xBF"
      "name,text,json\r\n"
      "a,\"x, \"\"quoted\"\"\nsecond line\",\"{\"\"k\"\": 1}\"\r\n"
      "\n"
      "b,,\n"
      "c\n");
  // The blank line gives no row and the quoted line break does not end its record, which leaves a,
  // b and c.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].keys(), (std::vector<std::string>{"name", "text", "json"}));
  EXPECT_EQ(rows[0].at("text"), Value("x, \"quoted\"\nsecond line"));
  // The reader only undoes the CSV quoting. The cell stays text, and JSON is parsed later by the
  // map cell reader.
  EXPECT_EQ(rows[0].at("json"), Value(R"({"k": 1})"));
  // Empty and left-out cells are the not-a-number value; every column is present.
  for (const auto* column : {"text", "json"}) {
    // The type test comes first, so as_double is reached only when the cell holds a double.
    EXPECT_TRUE(rows[1].at(column).is_double() && std::isnan(rows[1].at(column).as_double())) << column;
    EXPECT_TRUE(rows[2].at(column).is_double() && std::isnan(rows[2].at(column).as_double())) << column;
  }
  EXPECT_TRUE(cat::detail::parse_csv("").empty());
  EXPECT_TRUE(cat::detail::parse_csv("name,user\n").empty());
}

TEST(CsvReader, RefusesMalformedTables) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a,b\n1,2,3\n", "Malformed CSV table: the record on line 2 has 3 fields, the header 2."},
      {"a,b\n1,\"open\n", "Malformed CSV table: the quoted field of the record on line 2 is not closed."},
      {"a,a\n1,2\n", "Malformed CSV table: the column 'a' is named twice in the header."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of<exc::ZavodizodValueError>([&] { cat::detail::parse_csv(c.text); }), c.message) << c.text;
  EXPECT_THROW(cat::detail::read_csv_file("/nonexistent/table.csv"), exc::ZavodizodFileNotFoundError);
}

constexpr const char* kReadFailure =
    "Failed to read the credential file. Check that the file exists and contains valid JSON, then retry.";

TEST(GSheetsCredentials, FileDecidesWhenGiven) {
  const TempFile good("good.json", R"({"client_email": "file@x", "private_key": "file-key", "other": 1})");
  EXPECT_EQ(cat::_get_gsheets_credentials(good.path(), "arg@x", "arg-key"),
            (std::pair<std::string, std::string>{"file@x", "file-key"}));

  // A file without the key fails although the argument holds one; the missing-field error is the cause.
  const TempFile no_key("no_key.json", R"({"client_email": "file@x"})");
  // Caught by hand because the nested cause has to be examined as well as the outer message.
  try {
    cat::_get_gsheets_credentials(no_key.path(), "arg@x", "arg-key");
    FAIL() << "nothing thrown";
  } catch (const exc::ZavodizodValueError& e) {
    EXPECT_EQ(std::string(e.what()), kReadFailure);
    try {
      // cause() holds an exception pointer, so rethrowing it is the way to reach its type and
      // text.
      std::rethrow_exception(e.cause());
    } catch (const exc::ZavodizodValueError& cause) {
      EXPECT_EQ(std::string(cause.what()),
                "The credential file is missing 'client_email' or 'private_key'. Add both fields to the credential "
                "file and retry.");
    }
  }

  // The text starts like a private key, giving the BEGIN search below something to find if the
  // parser's input ever leaked into the message.
  const TempFile not_json("not_json.json", "{private_key: -----BEGIN");
  // Valid JSON, but not an object, so it fails at the field lookup stage and not in parsing.
  const TempFile array("array.json", "[1]");
  // A missing file, broken JSON and JSON of the wrong shape must all end in the same outer
  // message.
  for (const std::string& path : {std::string("/nonexistent/creds.json"), not_json.path(), array.path()}) {
    const std::string message = message_of<exc::ZavodizodValueError>(
        [&] { cat::_get_gsheets_credentials(path, "", ""); });
    EXPECT_EQ(message, kReadFailure) << path;
    EXPECT_EQ(message.find("BEGIN"), std::string::npos);
  }
}

TEST(GSheetsCredentials, ArgumentsDecideWithoutAFile) {
  EXPECT_EQ(cat::_get_gsheets_credentials("", "arg@x", "arg-key"),
            (std::pair<std::string, std::string>{"arg@x", "arg-key"}));
  const char* required =
      "Authentication failed: 'client_email' and 'private_key' are required. Provide both credentials and retry.";
  EXPECT_EQ(message_of<exc::ZavodizodValueError>([] { cat::_get_gsheets_credentials("", "arg@x", ""); }), required);
  // The worksheet is never read when the credentials are refused.
  EXPECT_EQ(message_of<exc::ZavodizodValueError>([] {
              // Only the e-mail is given, so the refusal must match the direct call above word for
              // word.
              cat::PromptBuilderCatalog::from_gsheets({.sheet_id = "s", .client_email = "arg@x"});
            }),
            required);
}

// A kind that only records what its row hook was given.
struct Named {
  std::string text;
};
// The row hook is static, so the base reaches it through its first template argument and not by a
// virtual call.
class NamedCatalog : public cat::BaseCatalog<NamedCatalog, Named> {
 public:
  using BaseCatalog::BaseCatalog;
  // Returns the name to register and the component built from the row. The object registry and the
  // environment access are accepted to fit the hook's signature and ignored.
  static std::pair<std::string, ComponentPtr> _init_component(const cat::Row& data, const cat::ObjectRegistry& = {},
                                                              const cat::EnvAccess& = cat::EnvAccess::defaults()) {
    return {data.at("name").as_string(), std::make_shared<Named>(Named{data.at("text").as_string()})};
  }
};
// Compiles without a row hook, so the lack of one shows only when a row is built.
class HooklessCatalog : public cat::BaseCatalog<HooklessCatalog, Named> {
 public:
  using BaseCatalog::BaseCatalog;
};

TEST(CatalogBuild, LaterRowReplacesEarlierAtItsPlace) {
  // Three rows give two components: the second "a" overwrites the first one's value but keeps its
  // position ahead of "b".
  const NamedCatalog catalog = NamedCatalog::from_records(
      {{{"name", "a"}, {"text", "first"}}, {{"name", "b"}, {"text", "b"}}, {{"name", "a"}, {"text", "second"}}});
  std::vector<std::string> order;
  for (const auto& [name, component] : catalog.components) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(catalog.at("a")->text, "second");
  // The stored object itself, not a copy.
  EXPECT_EQ(catalog.at("a"), catalog.components.find("a"));

  EXPECT_TRUE(NamedCatalog::from_records({}).components.empty());
  EXPECT_EQ(message_of<cat::MissingComponentError>([&] { catalog.at("zeta"); }),
            "The catalog has no 'zeta' component. Use a registered component name and retry.");
  // The error keeps its type and gains a prefix with the row's number, counted from 1, and its
  // name.
  EXPECT_EQ(message_of<exc::ZavodizodNotImplementedError>([] { HooklessCatalog::from_records({{{"name", "a"}}}); }),
            "Catalog row 1 ('a'): This functionality is not implemented. Override it in a subclass.");
}

TEST(PromptBuilderRows, KwargsCellsBecomeBuilderSettings) {
  // The kwargs cell can be JSON text, a ready map or the empty-cell value. The system prompt is
  // empty throughout, which is why formatting "plain" gives a single message.
  auto row = [](const char* name, Value kwargs, const char* user = "{q}") {
    return cat::Row{{"name", name}, {"system", ""}, {"user", user}, {"kwargs", std::move(kwargs)}};
  };
  const auto catalog = cat::PromptBuilderCatalog::from_records({
      row("plain", "{}"),
      row("jinja", R"({"use_jinja": true, "jinja_env": "restricted", "key_defaults": {"q": "dflt"}})",
          "{% if q %}{q}!{% endif %}"),
      row("history", AnyMap{{"history_formatter", AnyMap{{"prefix_user_message", "U: "}}}}),
      row("", kNaN, "unnamed"),
  });
  // Formats with no arguments and reads the last message. For "jinja", q falls back to its default
  // "dflt", the condition holds, and the result is "dflt!".
  auto user_text = [&](const char* name) {
    const auto messages = catalog.at(name)->format(AnyMap{});
    return std::get<std::string>(messages.back().contents.at(0));
  };
  EXPECT_EQ(catalog.at("plain")->format(AnyMap{{"q", "x"}}).size(), 1u);
  EXPECT_EQ(user_text("jinja"), "dflt!");
  EXPECT_EQ(catalog.at("history")->history_formatter.prefix_user_message, "U: ");
  // An empty name is a usable key, and an empty kwargs cell leaves the builder's settings at their
  // defaults.
  EXPECT_EQ(catalog.at("")->user_template, "unnamed");

  // Settings the builder does not take, or a cell that is no JSON object, are argument errors;
  // a value the builder refuses fails as its constructor fails.
  for (const char* kwargs : {R"({"system_template": "S"})", "[1]", R"({"key_defaults": {"q": 1}})", R"({"use_jinja": "yes"})"})
    EXPECT_THROW(cat::PromptBuilderCatalog::from_records({row("x", kwargs)}), exc::ZavodizodTypeError) << kwargs;
  // The value has the right type but names no known environment, so it is a value error, unlike
  // "use_jinja": "yes" above, which is a type error.
  EXPECT_THROW(cat::PromptBuilderCatalog::from_records({row("x", R"({"use_jinja": true, "jinja_env": "nope"})")}),
               exc::ZavodizodValueError);
}

}  // namespace

}  // namespace QORV_UNITY_ID
