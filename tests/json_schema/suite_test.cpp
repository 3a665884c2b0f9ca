// Data-driven run of the JSON Schema test suite shipped by Debian's json-schema-test-suite package.
// The package carries drafts 3 to 7; the draft-7 cases run under draft 2020-12 rules, except the
// groups listed in kDraftDifferences, whose expected results follow draft-7 semantics that 2020-12
// changed or removed.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "json_schema/validator.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace qorv_zavodizod::json_schema;

namespace {

// Every path used below hangs off this root: draft-7 cases under tests/draft7, shared documents
// under remotes.
const fs::path kSuiteRoot = "/usr/share/json-schema-test-suite";

// One exclusion. A row covers either a single group, matched by its exact description, or the
// whole file when group is "*".
struct Difference {
  const char* file;
  const char* group;  // group description; "*" for the whole file
  const char* reason;
};

// Groups whose draft-7 expectations do not hold under draft 2020-12.
const Difference kDraftDifferences[] = {
    {"additionalItems.json", "*", "additionalItems and the array form of items were replaced by prefixItems"},
    {"definitions.json", "*", "validates against the draft-07 meta-schema, a remote document"},
    {"dependencies.json", "*", "dependencies was split into dependentRequired and dependentSchemas"},
    {"items.json", "an array of schemas for items", "the array form of items was replaced by prefixItems"},
    {"items.json", "items with boolean schemas", "the array form of items was replaced by prefixItems"},
    {"ref.json", "relative pointer ref to array", "the array form of items was replaced by prefixItems"},
    {"ref.json", "ref overrides any sibling keywords", "keywords beside $ref apply in 2020-12"},
    {"ref.json", "remote ref, containing refs itself", "refers to the draft-07 meta-schema, a remote document"},
};

// Scans the table in order and returns a pointer into it, or null when the group is to be run. The
// file name must match in both forms: "items.json" with "an array of schemas for items" is found,
// while any other description in items.json matches only if it has a row of its own.
const Difference* find_difference(const std::string& file, const std::string& group) {
  for (const auto& d : kDraftDifferences)
    if (file == d.file && (std::string(d.group) == "*" || group == d.group)) return &d;
  return nullptr;
}

// Reads the whole file into memory before parsing. A file that can't be opened leaves the buffer
// empty, and json::parse then throws instead of returning a null value that would pass for data.
json::value read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  json::parse_options options;
  // Boost.JSON stops at 32 nested levels by default; the higher limit lets deeply nested suite
  // documents through.
  options.max_depth = 1000;
  return json::parse(buffer.str(), {}, options);
}

// The suite's remote documents, served under the URI the suite gives them.
const SchemaRegistry& remotes() {
  // Built once, on first use, and kept until the program ends, so the address the tests put into
  // CompileOptions stays valid for every validator.
  static const SchemaRegistry registry = [] {
    SchemaRegistry r;
    for (const auto& entry : fs::recursive_directory_iterator(kSuiteRoot / "remotes")) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      // The path below remotes becomes the path of the URI, so remotes/sub/x.json is registered as
      // sub/x.json after the host. generic_string keeps the separators as forward slashes on every
      // platform.
      std::string rel = fs::relative(entry.path(), kSuiteRoot / "remotes").generic_string();
      r.add("http://localhost:1234/" + rel, read_json(entry.path()));
    }
    return r;
  }();
  return registry;
}

// Called while gtest registers the parameterised tests, before any test body runs. The
// is_directory check makes an absent package give an empty list; directory_iterator would throw
// there.
std::vector<std::string> suite_files() {
  std::vector<std::string> files;
  fs::path dir = kSuiteRoot / "tests" / "draft7";
  if (fs::is_directory(dir))
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path().filename());
  // Directory iteration has no defined order; sorting keeps the test order the same from run to
  // run.
  std::sort(files.begin(), files.end());
  return files;
}

// Counts single cases, not groups or files, summed over the whole program run.
struct Tally {
  int passed = 0;
  int failed = 0;
  int excluded = 0;
};
// The one shared counter: the File tests add to it and TallyReport reads it after the last test.
Tally& tally() {
  static Tally t;
  return t;
}

class Draft7Suite : public ::testing::TestWithParam<std::string> {};

// Runs one suite file. Each group holds one schema and several cases, so the schema is compiled
// once and then used for every case of its group.
TEST_P(Draft7Suite, File) {
  const std::string file = GetParam();
  json::value groups = read_json(kSuiteRoot / "tests" / "draft7" / file);
  CompileOptions options;
  options.registry = &remotes();
  for (const auto& g : groups.as_array()) {
    std::string description(g.at("description").as_string());
    const auto& cases = g.at("tests").as_array();
    // Checked before compiling, since the schema of an excluded group may be one that 2020-12
    // refuses. All its cases go to the excluded count.
    if (find_difference(file, description) != nullptr) {
      tally().excluded += static_cast<int>(cases.size());
      continue;
    }
    // Declared outside the try block so that the compiled validator outlives it; past the catch it
    // holds a value, because the catch branch moves on to the next group.
    std::optional<Validator> validator;
    try {
      validator = Validator::compile(g.at("schema"), options);
    } catch (const SchemaError& e) {
      ADD_FAILURE() << file << " / " << description << ": schema refused: " << e.what();
      // A refused schema leaves its cases without a verdict, so they all count as failed and the
      // totals still add up to the size of the file.
      tally().failed += static_cast<int>(cases.size());
      continue;
    }
    for (const auto& c : cases) {
      bool expected = c.at("valid").as_bool();
      ValidationResult result = validator->validate(c.at("data"));
      // validate and is_valid are separate entry points; a case passes only when both give the
      // expected answer.
      bool quick = validator->is_valid(c.at("data"));
      if (result.valid() == expected && quick == expected) {
        ++tally().passed;
      } else {
        ++tally().failed;
        ADD_FAILURE() << file << " / " << description << " / " << std::string_view(c.at("description").as_string())
                      << ": expected " << (expected ? "valid" : "invalid") << ", data "
                      << json::serialize(c.at("data"));
      }
      // Every reported error names where it happened and what failed.
      for (const auto& e : result.errors) {
        EXPECT_FALSE(e.keyword.empty());
        EXPECT_FALSE(e.message.empty());
      }
    }
  }
}

// Turns a file name into a test name: the last five characters, ".json", are dropped, and whatever
// is not a letter or digit becomes an underscore, because gtest accepts no other characters.
// suite_files lets in only names with that extension, so the subtraction can't wrap.
INSTANTIATE_TEST_SUITE_P(Draft7, Draft7Suite, ::testing::ValuesIn(suite_files()), [](const auto& info) {
  std::string name = info.param.substr(0, info.param.size() - 5);
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// Guards the data itself, with a lower bound on the number of files and one remote document that
// has to be present.
TEST(Draft7SuiteData, IsInstalledAndCounted) {
  // Missing data fails here rather than producing an empty parameterised suite.
  ASSERT_TRUE(fs::is_directory(kSuiteRoot / "tests" / "draft7")) << "install json-schema-test-suite";
  ASSERT_GE(suite_files().size(), 30u);
  ASSERT_TRUE(fs::exists(kSuiteRoot / "remotes" / "subSchemas.json"));
}

// Prints the totals once, after all tests have finished. When no case ran, for example under a
// filter that leaves the suite out, it prints nothing.
class TallyReport : public ::testing::Environment {
 public:
  void TearDown() override {
    if (tally().passed + tally().failed == 0) return;
    std::cout << "draft7 suite under 2020-12 rules: " << tally().passed << " passed, " << tally().failed
              << " failed, " << tally().excluded << " excluded (draft differences)\n";
  }
};
// The initialiser registers the environment before main runs. gtest takes ownership of the object
// and deletes it, so nothing here may do so.
const auto* const kReport = ::testing::AddGlobalTestEnvironment(new TallyReport);

}  // namespace

}  // namespace QORV_UNITY_ID
