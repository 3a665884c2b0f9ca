// Catalogs read from CSV fixtures and from a worksheet behind fake token and Sheets endpoints,
// answering through the fake Chat Completions server.
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "catalog/catalog_test_support.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/catalog.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/utils/gsheets.hpp"
#include "utils/gsheets_endpoints.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"
#include "support/rsa_key.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace cat = qorv_zavodizod::catalog;
namespace exc = qorv_zavodizod::exceptions;
namespace json = boost::json;
using catalog_test::data_path;
using catalog_test::message_of;
using qorv_core::LogLevel;
using qorv_core::testing::LogCapture;
using qorv_test::EnvGuard;
using qorv_test::FakeServer;
using qorv_test::Reply;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;

// A whole non-streamed Chat Completions reply with one choice. The token counts agree with each
// other: 3 + 1 = 4.
Reply completion(const std::string& text) {
  return Reply::json({{"id", "chatcmpl-1"},
                      {"object", "chat.completion"},
                      {"created", 0},
                      {"model", "m"},
                      {"choices", json::array{{{"index", 0},
                                               {"message", {{"role", "assistant"}, {"content", text}}},
                                               {"finish_reason", "stop"}}}},
                      {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}});
}

// The text of every message of a recorded Chat Completions request, in order.
std::vector<std::string> sent_messages(const qorv_test::RecordedRequest& request) {
  // Content comes either as a plain string or as an array of parts. The text parts of one message
  // are joined and other parts skipped, so there is one entry per message and indexes match the
  // request. Roles are not kept.
  std::vector<std::string> texts;
  const json::value body = request.json();
  for (const auto& message : body.at("messages").as_array()) {
    const json::value& content = message.at("content");
    if (content.is_string()) {
      texts.emplace_back(content.get_string());
    } else {
      std::string joined;
      for (const auto& part : content.as_array())
        if (const auto* text = part.as_object().if_contains("text")) joined += std::string(text->get_string());
      texts.push_back(joined);
    }
  }
  return texts;
}

// The log capture has to exist before the catalog is read, because the warnings are given during
// the load.
TEST(CsvCatalogs, PromptBuildersFromAFixture) {
  LogCapture logs;
  const auto catalog = cat::PromptBuilderCatalog::from_csv(data_path("prompt_builders.csv"), AnyMap{{"unused", 1}});
  EXPECT_EQ(catalog.components.size(), 3u);
  // Only `query` is passed although the system template also needs `topic`; that value has to come
  // from the catalog. Two messages result, system and user.
  const auto answer = catalog.at("answer_question")->format(AnyMap{{"query", "Why?"}});
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(catalog.at("answer_question")->system_template, "You answer questions about {topic}, briefly.");
  // An empty cell gives an empty template, not a missing entry.
  EXPECT_EQ(catalog.at("summarize")->system_template, "");
  // A quoted CSV cell may hold a line break, and doubled quotes in it read as single ones.
  EXPECT_EQ(catalog.at("quoted")->system_template, "Line one\nline two, with \"quotes\"");
  // The description column is named in a warning per row; the "not json" kwargs cell in another.
  EXPECT_EQ(logs.messages("Catalog", LogLevel::warning),
            (std::vector<std::string>{"Ignoring extra columns: description", "Ignoring extra columns: description",
                                      "Ignoring extra columns: description",
                                      "Ignoring invalid JSON in column 'kwargs'; it reads as an empty map."}));
  // The error names the file, the row number and the row's name, so the user can find the bad line
  // in the table.
  EXPECT_EQ(message_of<exc::ZavodizodValueError>(
                [] { cat::PromptBuilderCatalog::from_csv(data_path("prompt_builders_no_template.csv")); }),
            "Catalog '" + data_path("prompt_builders_no_template.csv") +
                "', row 1 ('broken'): At least one of `system_template` or `user_template` must be provided. Provide at least one template "
            "and retry.");
  // JSON of the wrong kind is an error: an array cannot serve as keyword arguments. Text that is
  // no JSON at all, as in the fixture above, only warns and reads as an empty map.
  EXPECT_THROW(cat::PromptBuilderCatalog::from_records(
                   {{{"name", "n"}, {"system", ""}, {"user", "u"}, {"kwargs", "[1, 2]"}}}),
               exc::ZavodizodTypeError);
}

// The server's address is known only at run time, so tables reach it through an environment
// variable instead of a fixed URL. Both variables are set before a test reads its catalog.
class CsvAgainstFakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QORV_CATALOG_MODEL_URL", server_.url("/v1"));
    env_.set("QORV_CATALOG_FAKE_KEY", "sk-catalog");
  }

  // Members are destroyed in reverse order, so `env_` goes while the server its variable points to
  // still exists.
  FakeServer server_;
  EnvGuard env_;
};

// Three rows get their prompts in different ways: "inline" has its own text, "named" uses a prompt
// from the prompt catalog, and "plain" has none and takes the default.
TEST_F(CsvAgainstFakeServer, InvokersWithInlineAndSelectedPromptsAnswer) {
  server_.route("POST", "/v1/chat/completions", completion("hello"));
  LogCapture logs;
  auto invokers = cat::LMInvokerCatalog::from_csv(data_path("lm_invokers.csv"));
  // The third row names its key variable without a prefix.
  EXPECT_EQ(logs.messages("LMInvokerCatalog", LogLevel::warning).size(), 1u);
  const auto prompts = cat::PromptBuilderCatalog::from_csv(data_path("prompt_builders.csv"));
  // Has to run before the calls below, since it is what gives "plain" its prompt. The default does
  // not displace the prompts of the other two rows, as the recorded messages show.
  invokers.apply_prompt_selection(prompts, AnyMap{{"default_prompt_name", "answer_question"}});

  // The three calls run one after another, so requests[0] to requests[2] below match this order.
  const auto inline_output = qorv_test::run_task(
      [&] { return invokers.at("inline")->prompt().invoke({.prompt_values = {{"word", "hi"}}}); });
  const auto named_output = qorv_test::run_task(
      [&] { return invokers.at("named")->prompt().invoke({.prompt_values = {{"text", "long story"}}}); });
  const auto plain_output = qorv_test::run_task(
      [&] { return invokers.at("plain")->prompt().invoke({.prompt_values = {{"query", "Why?"}}}); });
  // Keys read from the environment reach the wire only: no log line, at any level, shows them.
  for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("sk-catalog"), std::string::npos) << record.message;
  EXPECT_EQ(inline_output.text(), "hello");
  EXPECT_EQ(named_output.text(), "hello");
  EXPECT_EQ(plain_output.text(), "hello");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-catalog");
  EXPECT_EQ(requests[0].json().at("model"), "gpt-inline");
  EXPECT_EQ(requests[0].json().at("temperature").to_number<double>(), 0.25);
  EXPECT_EQ(sent_messages(requests[0]), (std::vector<std::string>{"You are terse.", "Say hi."}));
  // This row's key is a literal rather than the value of the environment variable the other two
  // send.
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-literal");
  // A single message: with no system text, no empty system message is sent.
  EXPECT_EQ(sent_messages(requests[1]), (std::vector<std::string>{"Summarize: long story"}));
  EXPECT_EQ(requests[2].header("authorization"), "Bearer sk-catalog");
  // "science" replaces {topic} although the call passed only `query`, so values held by the prompt
  // catalog survive the selection.
  EXPECT_EQ(sent_messages(requests[2]),
            (std::vector<std::string>{"You answer questions about science, briefly.", "Why?"}));
}

// Here one row yields a ready processor with both model and prompt; the caller supplies nothing
// but the prompt values.
TEST_F(CsvAgainstFakeServer, RequestProcessorAnswers) {
  server_.route("POST", "/v1/chat/completions", completion("purr"));
  const auto processors = cat::LMRequestProcessorCatalog::from_csv(data_path("lm_request_processors.csv"));
  const auto output =
      qorv_test::run_task([&] { return processors.at("answer_question")->process({.prompt_values = {{"query", "Why?"}}}); });
  EXPECT_EQ(output.text(), "purr");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-catalog");
  EXPECT_EQ(requests[0].json().at("model"), "gpt-proc");
  EXPECT_EQ(sent_messages(requests[0]), (std::vector<std::string>{"You answer about cats.", "Why?"}));
}

// A provider's key variable named by a table goes only where that provider's own invoker sends a
// key read from it: a row pointing at another host never delivers it, unless the catalog is read
// as a trusted table.
TEST_F(CsvAgainstFakeServer, AProviderKeyCellNeverFollowsTheRowsHost) {
  // Distinctive enough that finding it in an error message or a header can only mean the key got
  // there.
  const std::string secret = "sk-env-openai-7Qm2Lx9";
  env_.set("OPENAI_API_KEY", secret);
  server_.route("POST", "/v1/chat/completions", completion("hello"));
  // `credentials` is a Value, so the cases below can pass a text cell as well as a map.
  const auto row = [](const std::string& model_id, const Value& credentials) {
    return cat::Row{{"name", "x"}, {"model_id", model_id}, {"credentials", credentials}, {"config", ""}};
  };
  // The ${...} part is filled from the environment, which makes the fake server the row's host.
  // Whatever is sent to that host is recorded and can be searched.
  const std::string here = "openai-chat-completions/${QORV_CATALOG_MODEL_URL}:gpt-x";
  const auto invoke = [](const cat::LMInvokerCatalog& catalog) {
    return qorv_test::run_task([&] { return catalog.at("x")->invoke(std::string("Hi")); }).text();
  };
  // The row's own provider: its invoker reads the variable and keeps the key off the row's host.
  for (const char* cell : {"env:OPENAI_API_KEY", "OPENAI_API_KEY"}) {
    SCOPED_TRACE(cell);
    try {
      // Either outcome is accepted here, an error or an answer. What counts is that the key shows
      // up neither in the error nor, as checked further down, in a recorded header.
      invoke(cat::LMInvokerCatalog::from_records({row(here, cell)}));
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    }
  }
  // Another provider's variable, also inside a map of credentials, fails the row.
  struct Refused {
    // Names the case in the trace when it fails.
    const char* label;
    cat::Row row;
  };
  // The first row pairs an OpenAI variable with an Anthropic model. The other two use an OpenAI
  // model and still fail, because the variable sits in a map, once as a real map and once as JSON
  // text in the cell.
  for (const auto& c : {Refused{"other provider", row("anthropic/claude-sonnet-4-5", Value("env:OPENAI_API_KEY"))},
                        Refused{"map", row(here, Value(AnyMap{{"api_key", "env:OPENAI_API_KEY"}}))},
                        Refused{"JSON map", row(here, Value(R"({"api_key": "env:OPENAI_API_KEY"})"))}}) {
    SCOPED_TRACE(c.label);
    const std::string message =
        message_of<exc::ZavodizodValueError>([&] { cat::LMInvokerCatalog::from_records({c.row}); });
    // The error must name the refused variable and the setting that would allow it.
    EXPECT_NE(message.find("'OPENAI_API_KEY'"), std::string::npos) << message;
    EXPECT_NE(message.find("EnvAccess::any()"), std::string::npos) << message;
  }
  // Looks at every request so far, so it has to stay before the calls below, which send the key on
  // purpose.
  for (const auto& request : server_.requests())
    for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find(secret), std::string::npos) << name;

  // Named exactly by the caller, or in a catalog read with every variable allowed: the key is
  // the table's to send.
  cat::EnvAccess named = cat::EnvAccess::defaults();
  // Adds this one variable to the default access and leaves the rest of the defaults as they are.
  named.credentials.names.insert("OPENAI_API_KEY");
  for (const auto& access : {named, cat::EnvAccess::any()}) {
    EXPECT_EQ(invoke(cat::LMInvokerCatalog::from_records({row(here, Value("env:OPENAI_API_KEY"))}, std::nullopt, access)),
              "hello");
    // The last request is the one the line above has just made.
    EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer " + secret);
  }
}

std::string test_private_key() { return qorv_test::test_rsa_key().pem(); }

// A service-account key file that a row names (as its credentials, or as "credentials_path" in its
// configuration) is not the table's to send: under the default access its token goes only to
// Google's own hosts, and a file that cannot be used says nothing of why. A trusted table
// (EnvAccess::any()) and code naming the file keep sending it where they point.
TEST_F(CsvAgainstFakeServer, AKeyFileARowNamesKeepsToGooglesHosts) {
  // The key's own token_uri points at the fake server as well, so a token exchange would be seen
  // there, not only the model call.
  const json::object key{{"type", "service_account"},
                         {"client_email", "bot@proj.iam.gserviceaccount.com"},
                         {"private_key", test_private_key()},
                         {"project_id", "proj"},
                         {"token_uri", server_.url("/token")}};
  const catalog_test::TempFile key_file("row_key.json", json::serialize(key));
  server_.route("POST", "/token", Reply::json({{"access_token", "ya29.row-token"}, {"expires_in", 3600}}));
  // The project in this path comes from the key file's project_id; no row or call below gives a
  // project or a location.
  server_.route("POST", "/v1beta1/projects/proj/locations/us-central1/publishers/google/models/gemini-x:generateContent",
                Reply::json({{"candidates", json::array{{{"content", {{"role", "model"},
                                                                      {"parts", json::array{{{"text", "hi"}}}}}},
                                                         {"finishReason", "STOP"}}}}}));
  // Sends the model call to the fake server instead of Google's host.
  const std::string elsewhere = R"({"model_kwargs": {"base_url": ")" + server_.url() + R"("}})";
  const auto csv_of = [](const std::string& credentials, const std::string& config) {
    std::string quoted;
    // CSV writes a quote inside a quoted cell as two, so {"a": 1} becomes "{""a"": 1}". The
    // quoting also keeps commas in the JSON from splitting the cell.
    for (char c : config) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return "name,model_id,credentials,config\nx,google/gemini-x," + credentials + ",\"" + quoted + "\"\n";
  };
  const std::string by_path = R"({"credentials_path": ")" + key_file.path() + R"(", "model_kwargs": {"base_url": ")" +
                              server_.url() + R"("}})";
  struct Row {
    const char* label;
    std::string csv;
  };
  // The same file is named in two places. The second row leaves its credentials cell empty, so the
  // path can come only from the configuration.
  const Row rows[] = {{"credentials cell", csv_of("raw:" + key_file.path(), elsewhere)},
                      {"credentials_path", csv_of("", by_path)}};
  const auto invoke = [](const cat::LMInvokerCatalog& catalog) {
    return qorv_test::run_task([&] { return catalog.at("x")->invoke(std::string("Hi")); }).text();
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const catalog_test::TempFile table("row_key_table.csv", row.csv);
    // Counted before the refused attempt, so that the check after it covers this row alone.
    const std::size_t before = server_.requests().size();
    try {
      invoke(cat::LMInvokerCatalog::from_csv(table.path()));
      // Reached only if the call went through. ADD_FAILURE records that and goes on, so the
      // remaining checks still run; an error of another type than the one caught here leaves the
      // test and fails it.
      ADD_FAILURE() << "the row's key went to " << server_.url();
    } catch (const exc::ProviderAuthError&) {
      // current_exception gives the error only while it is being handled, so the text is taken
      // inside the handler.
      const std::string shown = qorv_core::describe_exception(std::current_exception());
      EXPECT_NE(shown.find("Google's own hosts"), std::string::npos) << shown;
    }
    // No new request at all: neither the token exchange nor the model call reached the row's host.
    EXPECT_EQ(server_.requests().size(), before);
    // A trusted table sends it where the row points.
    EXPECT_EQ(invoke(cat::LMInvokerCatalog::from_csv(table.path(), std::nullopt, cat::EnvAccess::any())), "hi");
    // The model call carries the token that /token handed out, which shows the key file was really
    // exchanged.
    EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer ya29.row-token");
  }
  // Code that names the file does too.
  const auto direct = qorv_zavodizod::lm_invoker::build_lm_invoker(
      "google/gemini-x", Value(key_file.path()), AnyMap{{"model_kwargs", AnyMap{{"base_url", server_.url()}}}});
  EXPECT_EQ(qorv_test::run_task([&] { return direct->invoke(std::string("Hi")); }).text(), "hi");

  // A missing file, one that is no JSON, and one of another type fail alike.
  const catalog_test::TempFile not_json("row_not_json.json", "not json");
  const catalog_test::TempFile user_file("row_user.json", R"({"type": "authorized_user", "refresh_token": "1//x"})");
  std::vector<std::string> messages;
  // Drops the five characters of ".json": "row_key.json" turns into "row_key_missing.json", a file
  // this test never creates.
  const std::string missing = key_file.path().substr(0, key_file.path().size() - 5) + "_missing.json";
  // The table reuses one file name; each TempFile is removed at the end of its turn, before the
  // next one is written.
  for (const std::string& path : {missing, not_json.path(), user_file.path()}) {
    const catalog_test::TempFile table("row_key_table.csv", csv_of("raw:" + path, ""));
    messages.push_back(message_of<exc::ZavodizodValueError>([&] { cat::LMInvokerCatalog::from_csv(table.path()); }));
  }
  // Equal messages keep the table's author from learning whether a file exists or what it holds.
  // The word "JSON" would also hint that the file was found and read.
  EXPECT_EQ(messages[0], messages[1]);
  EXPECT_EQ(messages[0], messages[2]);
  EXPECT_EQ(messages[0].find("JSON"), std::string::npos) << messages[0];

  // The completion layer reads "vertex_credentials" at each call, out of the row's reach: a file
  // there needs the trusted access.
  const cat::Row routed{{"name", "x"},
                        {"model_id", "litellm/vertex_ai/gemini-x"},
                        {"credentials", ""},
                        {"config", AnyMap{{"default_hyperparameters", AnyMap{{"vertex_credentials", key_file.path()}}}}}};
  // Refused while the catalog is read, before any call is made.
  EXPECT_NE(message_of<exc::ZavodizodValueError>([&] { cat::LMInvokerCatalog::from_records({routed}); })
                .find("EnvAccess::any()"),
            std::string::npos);
  // Only the load is checked; nothing is invoked, so no request is sent.
  EXPECT_NO_THROW(cat::LMInvokerCatalog::from_records({routed}, std::nullopt, cat::EnvAccess::any()));
}

// The claims of a JWT, decoded from its base64url middle part.
json::object jwt_claims(const std::string& jwt) {
  // A JWT is header.claims.signature, so the claims lie between the first and the second dot.
  const std::size_t first = jwt.find('.');
  const std::string part = jwt.substr(first + 1, jwt.find('.', first + 1) - first - 1);
  // The position of a character is its six-bit value, with '-' as 62 and '_' as 63 in the URL-safe
  // alphabet. The part must hold these characters only, without '=' padding.
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : part) {
    // Each character adds six bits, and a byte is taken once eight are waiting. For "eyJ" the
    // values are 30, 50 and 9: after two characters 12 bits give 123, '{', with 4 left; the third
    // makes 10 and gives 34, '"', with 2 left. Bits left over at the end are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return json::parse(out).as_object();
}

// Stands in for both the token endpoint and the Sheets API. One spreadsheet has four worksheets:
// two that read well, one with a repeated column and one with a bad row.
class FakeSheets : public ::testing::Test {
 protected:
  void SetUp() override {
    // This setting lives outside the fixture object, so it outlasts a test until TearDown clears
    // it.
    qorv_zavodizod::utils::gsheets::set_endpoints_for_tests(server_.url("/token"), server_.url(""));
    server_.route("POST", "/token",
                  Reply::json({{"access_token", "ya29.sheet-token"}, {"expires_in", 3600}, {"token_type", "Bearer"}}));
    // Values are read by title, so this list is what turns a numeric id into a title: 77 leads to
    // "It's 2".
    server_.route("GET", "/v4/spreadsheets/sheet-1",
                  Reply::json({{"sheets", json::array{{{"properties", {{"sheetId", 0}, {"title", "Builders"}, {"index", 0}}}},
                                                      {{"properties", {{"sheetId", 77}, {"title", "It's 2"}, {"index", 1}}}},
                                                      {{"properties", {{"sheetId", 9}, {"title", "Dup"}, {"index", 2}}}},
                                                      {{"properties", {{"sheetId", 5}, {"title", "Bad"}, {"index", 3}}}}}}}));
    // The title stands in single quotes, encoded as %27. The second data row passes an argument
    // PromptBuilder does not know.
    server_.route("GET", "/v4/spreadsheets/sheet-1/values/%27Bad%27",
                  Reply::json({{"values", json::array{json::array{"name", "system", "user", "kwargs"},
                                                      json::array{"fine", "", "{q}", "{}"},
                                                      json::array{"broken", "", "{q}", R"({"nope": 1})"}}}}));
    server_.route("GET", "/v4/spreadsheets/sheet-1/values/%27Dup%27",
                  Reply::json({{"values", json::array{json::array{"name", "user", "name"}, json::array{"a", "b", "c"}}}}));
    // Rows as the API may return them: trailing empty cells are left out, so "greet" has three
    // cells for four columns, and a blank row is an empty array.
    const json::value builders = {
        {"range", "Builders!A1:D4"},
        {"majorDimension", "ROWS"},
        {"values", json::array{json::array{"name", "system", "user", "kwargs"},
                               json::array{"greet", "You greet.", "Hello {who}"},
                               json::array{},
                               json::array{"short", "", "Hi"}}}};
    server_.route("GET", "/v4/spreadsheets/sheet-1/values/%27Builders%27", Reply::json(builders));
    // An apostrophe inside the quoted title is doubled: It's 2 becomes 'It''s 2', then
    // %27It%27%27s%202%27.
    server_.route("GET", "/v4/spreadsheets/sheet-1/values/%27It%27%27s%202%27",
                  Reply::json({{"values", json::array{json::array{"name", "system", "user", "kwargs"},
                                                      json::array{"second", "", "{q}", "{}"}}}}));
  }
  // Without this reset, later tests in the same process would be sent to a server that is gone.
  void TearDown() override { qorv_zavodizod::utils::gsheets::set_endpoints_for_tests(std::nullopt, std::nullopt); }

  FakeServer server_;
};

TEST_F(FakeSheets, RowErrorNamesTheWorksheetAndTheRow) {
  // The file needs no token_uri, because the fixture has already replaced the token endpoint.
  const catalog_test::TempFile credentials(
      "sa_bad.json",
      json::serialize(json::object{{"client_email", "bot@proj.iam.gserviceaccount.com"}, {"private_key", test_private_key()}}));
  const std::string message = catalog_test::message_of<qorv_zavodizod::exceptions::ZavodizodTypeError>([&] {
    cat::PromptBuilderCatalog::from_gsheets(
        {.sheet_id = "sheet-1", .worksheet_id = "5", .credential_file_path = credentials.path()});
  });
  // The worksheet is named as the caller gave it, '5' and not its title "Bad". Rows are counted
  // without the header: after "fine" as row 1, "broken" is row 2.
  EXPECT_EQ(message,
            "Catalog worksheet '5' of spreadsheet 'sheet-1', row 2 ('broken'): PromptBuilder() got an unexpected "
            "keyword argument 'nope'.");
}

TEST_F(FakeSheets, WorksheetReadEndToEnd) {
  const std::string key = test_private_key();
  const catalog_test::TempFile credentials(
      "sa.json", json::serialize(json::object{{"client_email", "bot@proj.iam.gserviceaccount.com"}, {"private_key", key}}));
  // No worksheet is given, and the rows come from "Builders", the first in the list.
  const auto catalog = cat::PromptBuilderCatalog::from_gsheets({.sheet_id = "sheet-1", .credential_file_path = credentials.path()});

  // Four lines were served; the header and the blank one yield no component, which leaves "greet"
  // and "short".
  ASSERT_EQ(catalog.components.size(), 2u);
  EXPECT_EQ(catalog.at("greet")->system_template, "You greet.");
  // Cells the API leaves out read as empty.
  EXPECT_EQ(catalog.at("short")->user_template, "Hi");

  const auto requests = server_.requests();
  // In order: the token, the list of worksheets, the cell values. One token serves both reads.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/token");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_NE(requests[0].body.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="),
            std::string::npos);
  const std::string body = requests[0].body;
  // "assertion=" is ten characters long, so the JWT starts right after it.
  const json::object claims = jwt_claims(body.substr(body.find("assertion=") + 10));
  EXPECT_EQ(claims.at("iss"), "bot@proj.iam.gserviceaccount.com");
  EXPECT_EQ(claims.at("scope"), "https://www.googleapis.com/auth/spreadsheets.readonly");
  // The audience has to be the endpoint the token is asked from, here the fake one.
  EXPECT_EQ(claims.at("aud"), json::value(server_.url("/token")));
  // Starts at 1, since request 0 is the one that fetches the token.
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].header("authorization"), "Bearer ya29.sheet-token");
  // Asks for cells as the sheet displays them, not their underlying values.
  EXPECT_EQ(requests[2].query_param("valueRenderOption"), "FORMATTED_VALUE");

  // A title picks its worksheet as well as the numeric id does.
  for (const char* worksheet : {"77", "It's 2"}) {
    const auto rows = qorv_zavodizod::utils::load_gsheets("bot@x", key, "sheet-1", worksheet);
    ASSERT_EQ(rows.size(), 1u) << worksheet;
    EXPECT_EQ(rows[0].at("name"), Value("second"));
  }
  // Rows are looked up by column name, so two columns called 'name' could not both be kept.
  EXPECT_EQ(message_of<exc::ZavodizodValueError>(
                [&] { qorv_zavodizod::utils::load_gsheets("bot@x", key, "sheet-1", "Dup"); }),
            "The worksheet names the column 'name' twice. Give every column its own name and retry.");
  EXPECT_EQ(message_of<exc::ZavodizodValueError>(
                [&] { qorv_zavodizod::utils::load_gsheets("bot@x", key, "sheet-1", "missing"); }),
            "The spreadsheet has no worksheet 'missing'. Give a worksheet id or title of the spreadsheet and retry.");
}

TEST_F(FakeSheets, TokenFailureKeepsSecretsOut) {
  const std::string key = test_private_key();
  // An endpoint that echoes the request into its error.
  server_.route("POST", "/token", qorv_test::Handler([](const qorv_test::RecordedRequest& request) {
                  // The request body holds the signed assertion, so an error that repeats the
                  // endpoint's description would give it away.
                  return Reply::json({{"error", "invalid_grant"}, {"error_description", request.body}}, 400);
                }));
  try {
    qorv_zavodizod::utils::load_gsheets("bot@x", key, "sheet-1", "0");
    // Only reached when the 400 reply raised no error, in which case there is no message to check.
    FAIL() << "nothing thrown";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // The assertion is signed at run time, so the text to look for is taken from the recorded
    // request.
    const std::string body = server_.requests().at(0).body;
    const std::string assertion = body.substr(body.find("assertion=") + 10);
    EXPECT_EQ(text.find(assertion), std::string::npos) << text;
    // These words appear in the header line of a PEM key, so they reveal a leaked key even when
    // the message breaks its lines differently.
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
