/*
 * Runs the skill and version operations against a fake HTTP server and checks both sides: the
 * records returned to the caller and the requests that went out. A test registers canned replies
 * by method and path, runs the coroutine to its end with run_task, then reads the recorded
 * requests in order. That order matters, because several operations read the parent skill before
 * or after their main request. LogCapture collects the log lines, which are the only visible sign
 * of a pagination loop. The small builders at the top produce the JSON shapes that the replies
 * share.
 */
#include "qorv_core/logging.hpp"
#include "skill_fixtures.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace skills_fixture;
using anthropic_fake::make;
using qorv_test::Reply;
using qorv_test::run_task;

// With a null version the key is left out entirely, so the tests can tell a skill that only has
// latest_version from one with a version of its own.
json::value skill_object(const std::string& id, json::value version = nullptr) {
  json::object o{{"id", id},
                 {"type", "skill"},
                 {"display_title", "Shown"},
                 {"latest_version", "1759178010641129"},
                 {"source", "custom"},
                 {"created_at", "2025-10-02T00:00:00Z"},
                 {"updated_at", "2025-10-03T00:00:00Z"}};
  if (!version.is_null()) o["version"] = version;
  return o;
}

// Unlike a skill object it has no "source", so a version's skill type has to come from its parent
// skill. The "id" is prefixed, as in "skillver_v1", which makes it easy to see when a record
// carries the skill's id instead.
json::value version_object(const std::string& skill_id, const std::string& version) {
  return {{"id", "skillver_" + version},
          {"type", "skill_version"},
          {"skill_id", skill_id},
          {"version", version},
          {"name", "report-kit"},
          {"description", "A test skill."},
          {"directory", "report-kit"},
          {"created_at", "2025-10-02T00:00:00Z"}};
}

// One listing page; the client follows next_page as the "page" query parameter of its next
// request.
json::value page(json::array data, bool has_more = false, json::value next = nullptr) {
  return {{"data", std::move(data)}, {"has_more", has_more}, {"next_page", std::move(next)}};
}

json::value api_error(const std::string& type, const std::string& message) {
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

// An empty list passes, so a test that relies on requests having been sent has to check their
// number as well.
void expect_beta(const std::vector<qorv_test::RecordedRequest>& requests) {
  for (const auto& r : requests) EXPECT_EQ(r.header("anthropic-beta").value_or(""), "skills-2025-10-02") << r.target;
}

// The general message for a failed call: with "skill.create" it names `skill.create()`. The class
// name tells whether the skill or the version operations reported it.
std::string failed(const std::string& cls, const std::string& label) {
  return "[" + cls + "] Failed to execute `" + label +
         "()`. Retry, and if it keeps failing, report the issue with the error code.";
}

TEST(AnthropicSkillOperations, CreateSendsThePackedArchiveAndTheTitle) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/skills", Reply::json(skill_object("skill_01")));
  auto invoker = make(server);
  qorv_core::testing::LogCapture logs;
  const std::string md = skill_md("report-kit");

  const auto skill = run_task([&] {
    // The title is given twice, as an argument and as an extra field, to show that the argument
    // wins. The boolean extra must arrive as the form text "true".
    return invoker->skill().create(attachment(md, "SKILL.md", "text/markdown"), "My title",
                                   json::object{{"display_title", "ignored"}, {"extra_flag", true}});
  });
  EXPECT_EQ(skill.id, "skill_01");
  // The reply has no name field, so the record's name stays unset and the display title is not
  // used in its place.
  EXPECT_EQ(skill.name, std::nullopt);
  EXPECT_EQ(skill.provider, "anthropic");
  EXPECT_EQ(skill.skill_type, "custom");
  // The reply has no version of its own here, so latest_version fills the field.
  EXPECT_EQ(skill.version, "1759178010641129");
  std::vector<std::string> keys;
  for (const auto& [k, v] : skill.metadata) keys.push_back(k);
  // Only these reply fields are kept as metadata, in this order, which differs from their order in
  // the reply.
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "updated_at", "latest_version"}));
  EXPECT_TRUE(logs.contains("Created skill 'skill_01'."));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  expect_beta(requests);
  const auto& r = requests[0];
  EXPECT_NE(r.header("content-type").value_or("").find("multipart/form-data"), std::string::npos);
  const auto* file = r.part("files[]");
  // ASSERT stops the test here, because the following lines dereference the pointer.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "report-kit.zip");
  EXPECT_EQ(file->content_type, "application/zip");
  const auto entries = unzip(file->data);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "report-kit/SKILL.md");
  EXPECT_TRUE(entries[0].deflated);
  // Unpacking the uploaded part proves that the markdown was packed on the way out and is byte for
  // byte what the caller gave.
  EXPECT_EQ(entries[0].data, md);
  ASSERT_NE(r.part("display_title"), nullptr);
  EXPECT_EQ(r.part("display_title")->data, "My title");
  ASSERT_NE(r.part("extra_flag"), nullptr);
  EXPECT_EQ(r.part("extra_flag")->data, "true");

  // No name: no title; a skill object's own non-empty version wins over latest_version.
  server.route("POST", "/v1/skills", Reply::json(skill_object("skill_02", "v7")));
  // Uses the reply registered just above for the same method and path, which has to take the place
  // of the first one for "v7" to come back.
  const auto second = run_task(
      [&] { return invoker->skill().create(attachment("PK-bytes", "bundle.zip", "application/zip"), ""); });
  EXPECT_EQ(second.version, "v7");
  // Copied by value, so the part lookups below do not depend on how long the list returned by
  // requests() lives.
  const auto last = server.requests().back();
  EXPECT_EQ(last.part("display_title"), nullptr);
  EXPECT_EQ(last.part("files[]")->filename, "bundle.zip");
  EXPECT_EQ(last.part("files[]")->data, "PK-bytes");
}

TEST(AnthropicSkillOperations, CreateFailuresBeforeAnyRequest) {
  qorv_test::FakeServer server;
  auto invoker = make(server);
  // A wrong file type is reported with its own message, not with the general one that names the
  // operation.
  try {
    run_task([&] { return invoker->skill().create(attachment("x", "a.txt", "text/plain")); });
    ADD_FAILURE() << "accepted";
  } catch (const ex::SkillOperationError& e) {
    EXPECT_EQ(e.message().value_or(""),
              "[AnthropicSkillOperations] Unsupported file type: text/plain. Please provide skills in ZIP archive "
              "containing SKILL.md or a single SKILL.md file.");
  }
  // The file is acceptable here; the extra field named "files" makes the call fail, and this
  // failure does get the general message.
  try {
    run_task([&] {
      return invoker->skill().create(attachment("PK", "a.zip", "application/zip"), std::nullopt,
                                     json::object{{"files", "again"}});
    });
    ADD_FAILURE() << "accepted";
  } catch (const ex::SkillOperationError& e) {
    EXPECT_EQ(e.message().value_or(""), failed("AnthropicSkillOperations", "skill.create"));
  }
  // Covers both calls above: neither may reach the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(AnthropicSkillOperations, ListFollowsPagesAndStopsOnARepeatedCursor) {
  qorv_test::FakeServer server;
  // The replies form a cycle: no token gives T1, T1 gives T2, and T2 gives T1 again. Since
  // has_more stays true, only remembering the tokens already followed can end the listing.
  server.route("GET", "/v1/skills", [](const qorv_test::RecordedRequest& r) {
    const auto token = r.query_param("page");
    if (!token) return Reply::json(page({skill_object("s1"), skill_object("s2")}, true, "T1"));
    if (*token == "T1") return Reply::json(page({skill_object("s3")}, true, "T2"));
    return Reply::json(page({skill_object("s4")}, true, "T1"));
  });
  auto invoker = make(server);
  qorv_core::testing::LogCapture logs;
  const auto list = run_task([&] { return invoker->skill().list(); });
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
  const auto requests = server.requests();
  // Three requests, not four: the second T1 is recognised before it is sent. The page that carried
  // it is still used, so s4 is in the result.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/skills");
  EXPECT_EQ(requests[1].target, "/v1/skills?page=T1");
  EXPECT_EQ(requests[2].target, "/v1/skills?page=T2");
  expect_beta(requests);
  EXPECT_TRUE(logs.contains("Pagination loop detected: next_page T1 was already processed"));
  EXPECT_TRUE(logs.contains("Found 4 skills."));

  // has_more with no token ends the listing quietly; an empty first page counts 0.
  qorv_test::FakeServer quiet;
  quiet.route("GET", "/v1/skills", Reply::json(page({}, true, "")));
  auto other = make(quiet);
  // The first listing logged a loop warning, which would make the negative check at the end fail
  // if it were kept.
  logs.clear();
  EXPECT_TRUE(run_task([&] { return other->skill().list_skill(); }).empty());
  EXPECT_EQ(quiet.requests().size(), 1u);
  EXPECT_TRUE(logs.contains("Found 0 skills."));
  EXPECT_FALSE(logs.contains("Pagination loop"));
}

// An id from the caller becomes exactly one path segment, so it cannot point the request at
// another endpoint or add a query.
TEST(AnthropicSkillOperations, RetrieveQuotesTheCallersIdAndKeepsItOneSegment) {
  qorv_test::FakeServer server;
  server.route("GET", "/v1/skills/skill_01", Reply::json(skill_object("skill_01")));
  auto invoker = make(server);
  qorv_core::testing::LogCapture logs;
  EXPECT_EQ(run_task([&] { return invoker->skill().retrieve("skill_01"); }).id, "skill_01");
  EXPECT_TRUE(logs.contains("Retrieved skill 'skill_01'."));

  try {
    // No route matches the escaped target, so the call fails; what counts is the target recorded
    // below.
    run_task([&] { return invoker->skill().retrieve("../files?x=1"); });
    ADD_FAILURE() << "no error";
  } catch (const ex::SkillOperationError& e) {
    EXPECT_EQ(e.message().value_or(""), failed("AnthropicSkillOperations", "skill.retrieve"));
  }
  // "/" becomes %2F, "?" becomes %3F and "=" becomes %3D. The dots stay as they are because the
  // segment is longer than "..".
  EXPECT_EQ(server.requests().back().target, "/v1/skills/..%2Ffiles%3Fx%3D1");
  EXPECT_THROW(run_task([&] { return invoker->skill().version().delete_("..", "."); }), ex::SkillOperationError);
  // A segment made only of dots is escaped too, since URL handling may resolve "." and ".." as
  // path steps and change the target.
  EXPECT_EQ(server.requests().back().target, "/v1/skills/%2E%2E/versions/%2E");
  expect_beta(server.requests());
}

TEST(AnthropicSkillOperations, SkillsBetaJoinsABetaTheCallerSends) {
  qorv_test::FakeServer server;
  server.route("GET", "/v1/skills/skill_01", Reply::json(skill_object("skill_01")));
  qorv_zavodizod::lm_invoker::AnthropicLMInvoker::Options options;
  // The caller's header must survive: the two values are joined with a comma, the caller's first,
  // instead of one replacing the other.
  options.model_kwargs = qorv_zavodizod::utils::AnyMap{
      {"default_headers", qorv_zavodizod::utils::AnyMap{{"anthropic-beta", "files-api-2025-04-14"}}}};
  auto invoker = make(server, std::move(options));
  run_task([&] { return invoker->skill().retrieve("skill_01"); });
  EXPECT_EQ(server.requests().at(0).header("anthropic-beta").value_or(""), "files-api-2025-04-14,skills-2025-10-02");
}

// Versions v1..v3 of skill_01; `version_replies` answers each version deletion.
struct DeleteFixture {
  qorv_test::FakeServer server;
  // Declared after the server, so it is destroyed first, while the server still exists.
  std::shared_ptr<qorv_zavodizod::lm_invoker::AnthropicLMInvoker> invoker;
  // Sets up one skill with versions v1 to v<versions>, all on a single page. A version found in
  // version_replies gets that reply to its deletion, and the others get a success. Zero versions
  // gives an empty page. The skill's own deletion is always set to succeed, so if it is missing
  // from the requests, the client decided not to send it.
  explicit DeleteFixture(std::map<std::string, Reply> version_replies, int versions = 3) {
    json::array data;
    for (int i = 1; i <= versions; ++i) data.push_back(version_object("skill_01", "v" + std::to_string(i)));
    server.route("GET", "/v1/skills/skill_01", Reply::json(skill_object("skill_01")));
    server.route("GET", "/v1/skills/skill_01/versions", Reply::json(page(data)));
    for (int i = 1; i <= versions; ++i) {
      const std::string v = "v" + std::to_string(i);
      auto it = version_replies.find(v);
      server.route("DELETE", "/v1/skills/skill_01/versions/" + v,
                   it != version_replies.end() ? it->second : Reply::json({{"id", v}, {"type", "skill_version_deleted"}}));
    }
    server.route("DELETE", "/v1/skills/skill_01", Reply::json({{"id", "skill_01"}, {"type", "skill_deleted"}}));
    invoker = make(server);
  }
  // Paths of the DELETE requests in the order they arrived; the reads made along the way are
  // skipped.
  std::vector<std::string> deletions() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.method == "DELETE") out.push_back(r.path);
    return out;
  }
};

TEST(AnthropicSkillOperations, DeleteRemovesVersionsThenTheSkill) {
  DeleteFixture f({});
  qorv_core::testing::LogCapture logs;
  run_task([&] { return f.invoker->skill().delete_("skill_01"); });
  // The versions go first in listing order, and the skill only after the last of them.
  EXPECT_EQ(f.deletions(),
            (std::vector<std::string>{"/v1/skills/skill_01/versions/v1", "/v1/skills/skill_01/versions/v2",
                                      "/v1/skills/skill_01/versions/v3", "/v1/skills/skill_01"}));
  EXPECT_TRUE(logs.contains("Deleted version 'v2' of skill 'skill_01'."));
  EXPECT_TRUE(logs.contains("Deleted skill 'skill_01'."));
  expect_beta(f.server.requests());

  // With nothing listed, the skill is deleted straight away.
  DeleteFixture none({}, 0);
  run_task([&] { return none.invoker->skill().delete_("skill_01"); });
  EXPECT_EQ(none.deletions(), (std::vector<std::string>{"/v1/skills/skill_01"}));
}

// An internal server error on one version does not stop the others: v2 fails, v3 is still tried,
// and the failures are reported together at the end. The skill is then left in place, so the
// caller can repeat the whole deletion later.
TEST(AnthropicSkillOperations, DeleteGathersInternalServerErrorsAndKeepsTheSkill) {
  // Decided on the provider's status: also when errors show their message alone.
  for (const bool message_only : {false, true}) {
    SCOPED_TRACE(message_only ? "message mode" : "verbose mode");
    // In message mode the error text no longer carries the status, so code that searched the text
    // for it would pass the first round and fail this one.
    if (message_only)
      ex::BaseInvokerError::set_class_str_mode(ex::SkillOperationError::static_class_info(), "message");
    DeleteFixture f({{"v2", Reply::json(api_error("api_error", "Internal server error"), 500)}});
    try {
      run_task([&] { return f.invoker->skill().delete_("skill_01"); });
      ADD_FAILURE() << "no error";
    } catch (const ex::SkillOperationError& e) {
      EXPECT_EQ(e.message().value_or(""),
                "[AnthropicSkillOperations] Failed to delete versions ['v2'] of skill 'skill_01' because the provider "
                "reported an internal server error. Retry deleting the skill later.");
    }
    // The mode is set on the class and shared by the whole process, so it is cleared before later
    // tests compare error texts.
    ex::BaseInvokerError::set_class_str_mode(ex::SkillOperationError::static_class_info(), std::nullopt);
    EXPECT_EQ(f.deletions(),
              (std::vector<std::string>{"/v1/skills/skill_01/versions/v1", "/v1/skills/skill_01/versions/v2",
                                        "/v1/skills/skill_01/versions/v3"}));
  }
}

// A 404 is not gathered: the first one ends the run, so v2, v3 and the skill are never requested.
// Compare the previous test, where a 500 lets the loop go on.
TEST(AnthropicSkillOperations, DeleteStopsAtAnyOtherFailure) {
  DeleteFixture f({{"v1", Reply::json(api_error("not_found_error", "Version not found"), 404)}});
  try {
    run_task([&] { return f.invoker->skill().delete_("skill_01"); });
    ADD_FAILURE() << "no error";
  } catch (const ex::SkillOperationError& e) {
    // The version operation's own error reaches the caller, with its class and label, and is not
    // wrapped again by the skill deletion.
    EXPECT_EQ(e.message().value_or(""), failed("AnthropicVersionOperations", "skill.version.delete"));
    // The short message leaves out the provider's text, but the full string form has it.
    EXPECT_NE(e.str().find("Version not found"), std::string::npos);
  }
  EXPECT_EQ(f.deletions(), (std::vector<std::string>{"/v1/skills/skill_01/versions/v1"}));
}

TEST(AnthropicSkillOperations, SupportedMethodsAndTheKeptVersionNamespace) {
  qorv_test::FakeServer server;
  auto invoker = make(server);
  auto& ops = invoker->skill();
  EXPECT_EQ(ops.supported_methods(),
            (ops::SupportedMethods{"create", "list", "list_skill", "retrieve", "delete", "update", "list_versions"}));
  // Comparing addresses shows that each call returns the same kept object, so a caller may hold
  // the reference across calls, as later tests do.
  EXPECT_EQ(&ops.version(), &ops.version());
  EXPECT_EQ(ops.version().supported_methods(), (ops::SupportedMethods{"list", "create", "retrieve", "delete"}));
  EXPECT_EQ(&invoker->skill(), &ops);
}

TEST(AnthropicVersionOperations, ListReadsTheSkillFirstAndFollowsPages) {
  qorv_test::FakeServer server;
  server.route("GET", "/v1/skills/skill_01", Reply::json(skill_object("skill_01")));
  // The same kind of cycle as for skills: P1, then P2, then P1 again, which must end after three
  // pages.
  server.route("GET", "/v1/skills/skill_01/versions", [](const qorv_test::RecordedRequest& r) {
    const auto token = r.query_param("page");
    if (!token) return Reply::json(page({version_object("skill_01", "v1")}, true, "P1"));
    if (*token == "P1") return Reply::json(page({version_object("skill_01", "v2")}, true, "P2"));
    return Reply::json(page({version_object("skill_01", "v3")}, true, "P1"));
  });
  auto invoker = make(server);
  qorv_core::testing::LogCapture logs;
  const auto versions = run_task([&] { return invoker->skill().version().list("skill_01"); });
  ASSERT_EQ(versions.size(), 3u);
  for (const auto& v : versions) {
    // The record takes the skill's id, not the reply's "skillver_" id, and its type from the
    // "source" of the skill read first.
    EXPECT_EQ(v.id, "skill_01");
    EXPECT_EQ(v.skill_type, "custom");
    EXPECT_EQ(v.name, std::nullopt);
    std::vector<std::string> keys;
    for (const auto& [k, value] : v.metadata) keys.push_back(k);
    // The reply's name is kept in the metadata while the record's own name stays unset, as checked
    // above.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "created_at", "description", "directory"}));
  }
  EXPECT_EQ(versions[2].version, "v3");
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  // The skill is read once, before the first page, and not again for each page.
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/skills/skill_01", "/v1/skills/skill_01/versions",
                                               "/v1/skills/skill_01/versions?page=P1",
                                               "/v1/skills/skill_01/versions?page=P2"}));
  expect_beta(server.requests());
  EXPECT_TRUE(logs.contains("Found 3 versions for skill 'skill_01'."));
  EXPECT_TRUE(logs.contains("Pagination loop detected: next_page P1 was already processed"));
}

TEST(AnthropicVersionOperations, CreateRetrieveAndDeleteEndToEnd) {
  qorv_test::FakeServer server;
  server.route("GET", "/v1/skills/skill_01", Reply::json(skill_object("skill_01")));
  server.route("POST", "/v1/skills/skill_01/versions", Reply::json(version_object("skill_01", "v9")));
  server.route("GET", "/v1/skills/skill_01/versions/v9", Reply::json(version_object("skill_01", "v9")));
  server.route("DELETE", "/v1/skills/skill_01/versions/v9", Reply::json({{"id", "v9"}}));
  auto invoker = make(server);
  qorv_core::testing::LogCapture logs;
  // The reference stays valid for the whole test because the operations object keeps its version
  // namespace.
  auto& versions = invoker->skill().version();

  const std::string md = skill_md("report-kit");
  const auto created = run_task([&] {
    return versions.create("skill_01", attachment(md, "SKILL.md", "text/markdown"), json::object{{"note", "n1"}});
  });
  EXPECT_EQ(created.version, "v9");
  EXPECT_EQ(created.skill_type, "custom");
  EXPECT_TRUE(logs.contains("Created new version 'v9' for skill 'skill_01'."));
  auto requests = server.requests();
  // Creation takes two requests: the read of the skill, then the upload.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/skills/skill_01");
  const auto* file = requests[1].part("files[]");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "report-kit.zip");
  // Checked with ASSERT because the next line indexes the first entry.
  ASSERT_EQ(unzip(file->data).size(), 1u);
  EXPECT_EQ(unzip(file->data)[0].name, "report-kit/SKILL.md");
  ASSERT_NE(requests[1].part("note"), nullptr);
  EXPECT_EQ(requests[1].part("note")->data, "n1");

  // The deprecated update forwards to the version creation.
  EXPECT_EQ(run_task([&] {
              return invoker->skill().update("skill_01", attachment("PK", "b.zip", "application/zip"));
            }).version,
            "v9");

  // Counted after the update, whose requests would otherwise shift the indexes used below.
  const auto before = server.requests().size();
  EXPECT_EQ(run_task([&] { return versions.retrieve("skill_01", "v9"); }).version, "v9");
  requests = server.requests();
  ASSERT_EQ(requests.size(), before + 2);
  // Retrieve asks for the version first and for the skill second, the reverse of create and list.
  // A missing version therefore costs one request.
  EXPECT_EQ(requests[before].target, "/v1/skills/skill_01/versions/v9");
  EXPECT_EQ(requests[before + 1].target, "/v1/skills/skill_01");

  run_task([&] { return versions.delete_("skill_01", "v9"); });
  // Two requests for retrieve and one for the deletion: deleting a version does not read the
  // skill.
  EXPECT_EQ(server.requests().size(), before + 3);
  EXPECT_TRUE(logs.contains("Deleted version 'v9' of skill 'skill_01'."));
  expect_beta(server.requests());
}

// Errors name the version operation that was called, even when the request that failed was the
// read of the parent skill, as it is for list and create with "gone".
TEST(AnthropicVersionOperations, FailuresNameTheVersionOperation) {
  qorv_test::FakeServer server;
  server.route("GET", "/v1/skills/skill_01/versions/nope",
               Reply::json(api_error("not_found_error", "Version not found"), 404));
  server.route("GET", "/v1/skills/gone", Reply::json(api_error("not_found_error", "Skill not found"), 404));
  auto invoker = make(server);
  auto& versions = invoker->skill().version();
  struct Case {
    std::string label;
    std::function<qorv_core::Task<void>()> call;
  };
  // The captures of a coroutine lambda live in the lambda object and not in the coroutine, so the
  // vector keeps these objects alive while their tasks run.
  const std::vector<Case> cases = {
      {"skill.version.retrieve", [&]() -> qorv_core::Task<void> { co_await versions.retrieve("skill_01", "nope"); }},
      {"skill.version.list", [&]() -> qorv_core::Task<void> { co_await versions.list("gone"); }},
      {"skill.version.create",
       [&]() -> qorv_core::Task<void> {
         co_await versions.create("gone", attachment("PK", "a.zip", "application/zip"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The server is shared by the cases, so each one counts from its own starting point.
    const auto before = server.requests().size();
    try {
      run_task(c.call);
      ADD_FAILURE() << "no error";
    } catch (const ex::SkillOperationError& e) {
      EXPECT_EQ(e.message().value_or(""), failed("AnthropicVersionOperations", c.label));
      // The underlying error stays attached as the cause, so the details behind the general
      // message are not lost.
      EXPECT_NE(e.cause(), nullptr);
    }
    // One request: the failing one; nothing is sent after it.
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
