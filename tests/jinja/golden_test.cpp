// Renders the golden corpus (tests/data/jinja/golden.json, written by tools/jinja_golden.py with
// the reference engine) and compares outputs byte for byte, error categories and key sets.
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "jinja/jinja.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace jinja = qorv_zavodizod::jinja;
namespace json = boost::json;

namespace {

// Must be defined before the suite is instantiated, since load_cases uses it while gtest collects
// the parameters.
const std::string kDataDir = std::string(QORV_SOURCE_DIR) + "/tests/data/jinja";

// Binary mode keeps line endings as they are on disk, which the byte comparison of outputs depends
// on. A missing file throws with its path, so it cannot pass for an empty template.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test data: " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// data keeps the whole corpus record, and the test body looks up the fields it needs, because
// records differ in which ones they carry.
struct Case {
  std::string name;
  json::object data;
};

// gtest finds this through argument-dependent lookup and prints the case name. Without it, a
// failure would dump the raw contents of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs while gtest gathers parameters, where no assertion can report a problem. A loading failure
// is therefore turned into an extra case with a load_error field, which the test body fails on.
// Records read before the failure are kept.
std::vector<Case> load_cases() {
  std::vector<Case> cases;
  try {
    json::value all = json::parse(read_file(kDataDir + "/golden.json"));
    for (const auto& c : all.as_array())
      cases.push_back({std::string(c.at("name").as_string()), c.as_object()});
  } catch (const std::exception& e) {
    cases.push_back({"missing_golden_data", json::object{{"load_error", e.what()}}});
  }
  return cases;
}

// The corpus gives an environment either as an object of single settings or as the name of a
// preset. Unknown settings and names throw, so an addition to the corpus cannot run silently with
// defaults.
jinja::Environment make_env(const json::value& env_def) {
  if (env_def.is_object()) {
    jinja::Settings s;
    for (const auto& [k, v] : env_def.as_object()) {
      std::string_view key = k;
      if (v.is_bool()) {
        bool b = v.get_bool();
        if (key == "trim_blocks") s.trim_blocks = b;
        else if (key == "lstrip_blocks") s.lstrip_blocks = b;
        else if (key == "keep_trailing_newline") s.keep_trailing_newline = b;
        else if (key == "autoescape") s.autoescape = b;
        else throw std::runtime_error("unknown setting");
      } else {
        // Every value that is not a boolean must be a string; as_string throws for other kinds.
        std::string t(v.as_string());
        if (key == "block_start_string") s.block_start_string = t;
        else if (key == "block_end_string") s.block_end_string = t;
        else if (key == "variable_start_string") s.variable_start_string = t;
        else if (key == "variable_end_string") s.variable_end_string = t;
        else if (key == "comment_start_string") s.comment_start_string = t;
        else if (key == "comment_end_string") s.comment_end_string = t;
        else if (key == "line_statement_prefix") s.line_statement_prefix = t;
        else if (key == "line_comment_prefix") s.line_comment_prefix = t;
        else if (key == "newline_sequence") s.newline_sequence = t;
        else throw std::runtime_error("unknown setting");
      }
    }
    return jinja::Environment(s);
  }
  std::string_view name = env_def.as_string();
  if (name == "default") return jinja::Environment();
  if (name == "strict") {
    jinja::Settings s;
    s.undefined = jinja::UndefinedBehavior::Strict;
    return jinja::Environment(s);
  }
  if (name == "restricted") {
    jinja::Settings s;
    s.variable_start_string = "{";
    s.variable_end_string = "}";
    jinja::Environment env(s);
    jinja::FilterMap filters = env.filters();
    // Filters are erased from a copy and then installed as a whole. A template that executes one
    // of these six fails, and the other default filters remain.
    for (const char* f : {"attr", "escape", "forceescape", "safe", "tojson", "xmlattr"}) filters.erase(f);
    env.set_filters(std::move(filters));
    env.set_globals(std::make_shared<const jinja::GlobalMap>(jinja::safe_builtin_globals()));
    return env;
  }
  if (name == "chat") return jinja::chat_template_environment();
  throw std::runtime_error("unknown environment");
}

// Sorts an exception into the categories named in the corpus. The handlers are tried in order, so
// TemplateError must stay after the more specific types it would otherwise swallow. Limit errors,
// for example, end up as "error". The pointer must not be null.
std::string category(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const jinja::TemplateSyntaxError&) {
    return "syntax";
  } catch (const jinja::SecurityError&) {
    return "security";
  } catch (const jinja::UndefinedError&) {
    return "undefined";
  } catch (const jinja::TemplateRaisedError&) {
    return "raised";
  } catch (const jinja::TemplateError&) {
    return "error";
  } catch (const std::exception& other) {
    return std::string("foreign: ") + other.what();
  }
}

class Golden : public ::testing::TestWithParam<Case> {};

TEST_P(Golden, MatchesReference) {
  const json::object& c = GetParam().data;
  // The message after the check is evaluated only when the check fails, so looking up load_error
  // there is fine for ordinary cases that lack it.
  ASSERT_FALSE(c.contains("load_error")) << c.at("load_error").as_string();
  // Built outside the try block below, so a bad environment definition fails the test and cannot
  // be taken for an expected template error.
  jinja::Environment env = make_env(c.at("env"));
  std::string source = c.contains("file") ? read_file(kDataDir + "/chat/" + std::string(c.at("file").as_string()))
                                          : std::string(c.at("template").as_string());
  std::exception_ptr error;
  std::string output;
  std::vector<std::string> keys;
  try {
    if (c.at("keys").as_bool()) {
      // Key cases only parse the source and never render it. The names come out of a sorted set,
      // so expected_keys has to be in sorted order as well.
      for (const auto& k : env.undeclared_variables(*env.parse(source))) keys.push_back(k);
    } else {
      output = env.from_string(source).render(c.at("context").as_object());
    }
  } catch (...) {
    // The exception is stored first, because whether it is a failure depends on the record: the
    // same path serves cases that expect an error and cases that do not.
    error = std::current_exception();
  }
  if (c.contains("expected_error")) {
    ASSERT_TRUE(error) << "expected an error, got output: " << output;
    std::string want(c.at("expected_error").as_string());
    std::string got = category(error);
    // A plain "error" in the corpus is a loose expectation that accepts any engine category, even
    // "syntax", and rejects only exceptions from outside the engine. Every other category must
    // match exactly.
    if (want == "error") EXPECT_EQ(got.rfind("foreign", 0), std::string::npos) << got;
    else EXPECT_EQ(got, want);
    return;
  }
  if (error) {
    // Rethrown only to read the message for the report. FAIL then leaves the test, so the
    // comparisons below run only after a success.
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      FAIL() << "unexpected error: " << e.what();
    }
  }
  if (c.contains("expected_keys")) {
    std::vector<std::string> want;
    for (const auto& k : c.at("expected_keys").as_array()) want.emplace_back(k.as_string());
    EXPECT_EQ(keys, want);
  } else {
    // The whole text is compared, including trailing newlines, since those depend on the settings
    // being tested.
    EXPECT_EQ(output, std::string(c.at("expected").as_string()));
  }
}

// gtest builds test names from the corpus names, so these must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Corpus, Golden, ::testing::ValuesIn(load_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace

}  // namespace QORV_UNITY_ID
