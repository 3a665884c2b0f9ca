/*
 * Checks how skill files and folders become upload archives, without sending a request. Single
 * attachments go through _format_skill_file, whole folders through archive_folder, and the
 * resulting bytes are unpacked again with libzip to compare names, compression and content. The
 * refusal tests catch SkillOperationError and compare its message, so the wording is part of what
 * is pinned here. The fake server exists only because an invoker is needed to reach the operations
 * object.
 */
#include "skill_fixtures.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace skills_fixture;
using anthropic_fake::make;

// Shared ending of the unsupported-type messages; each case puts the MIME type it was given in
// front of it.
const std::string kUnsupportedTail =
    ". Please provide skills in ZIP archive containing SKILL.md or a single SKILL.md file.";

TEST(SkillUploadFiles, ZipPassesUnchangedAndMarkdownIsPacked) {
  qorv_test::FakeServer server;
  auto invoker = make(server);
  auto& ops = skills(*invoker);

  // The ZIP test comes first: a ".md" name with the ZIP type is sent as it is, never parsed.
  auto files = ops._format_skill_file(*attachment("not a zip, no front matter", "odd.md", "application/zip"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, "odd.md");
  EXPECT_EQ(files[0].second, "not a zip, no front matter");

  // Any ".md" name and any MIME type: the front-matter name names the archive and its one entry.
  const std::string md = skill_md("pdf-tools", "Body with\r\nCRLF and \xE2\x9C\x93.\n");
  // The MIME type must equal "application/zip" exactly to count as a ZIP. With the added charset
  // it does not match, so the ".md" name decides and the text is packed.
  files = ops._format_skill_file(*attachment(md, "notes.md", "application/zip; charset=x"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, "pdf-tools.zip");
  const auto entries = unzip(files[0].second);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "pdf-tools/SKILL.md");
  EXPECT_TRUE(entries[0].deflated);
  // The body mixes CRLF, LF and a multi-byte character, so any newline or encoding conversion
  // during packing would show up here.
  EXPECT_EQ(entries[0].data, md);
}

TEST(SkillUploadFiles, RefusedFiles) {
  qorv_test::FakeServer server;
  auto invoker = make(server);
  auto& ops = skills(*invoker);
  struct Case {
    std::string filename, mime, data, message;
  };
  // Matching is case-sensitive for both the MIME type and the ".md" ending: "Application/Zip" and
  // "SKILL.MD" are refused. A markdown MIME type does not help "skill.txt", since the name
  // decides. The last two rows pass the type check and fail later, on missing front matter and on
  // a name with capitals and an underscore.
  const std::vector<Case> cases = {
      {"skill.zip", "application/x-zip-compressed", "PK", "Unsupported file type: application/x-zip-compressed" + kUnsupportedTail},
      {"skill.zip", "Application/Zip", "PK", "Unsupported file type: Application/Zip" + kUnsupportedTail},
      {"SKILL.MD", "text/markdown", skill_md("a"), "Unsupported file type: text/markdown" + kUnsupportedTail},
      {"skill.txt", "text/markdown", skill_md("a"), "Unsupported file type: text/markdown" + kUnsupportedTail},
      {"SKILL.md", "text/markdown", "no front matter", std::string(ops::INVALID_SKILL_FORMAT_MSG)},
      {"SKILL.md", "text/markdown", skill_md("Bad_Name"),
       "Invalid skill name 'Bad_Name'. Use 1 to 64 lowercase letters, digits, and single hyphens, without a leading "
       "or trailing hyphen, and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " " + c.mime);
    try {
      ops._format_skill_file(*attachment(c.data, c.filename, c.mime));
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const ex::SkillOperationError& e) {
      EXPECT_EQ(e.message().value_or(""), "[AnthropicSkillOperations] " + c.message);
    }
  }
}

// A name is judged segment by segment: empty, "." and ".." segments are refused, and so is a
// leading slash or a backslash. ".hidden" passes because a leading dot alone is not a dot segment.
// "a/" fails because its last segment is empty.
TEST(SkillArchive, EntryNames) {
  struct Case {
    const char* name;
    bool safe;
  };
  for (const auto& c : std::vector<Case>{{"a/SKILL.md", true},
                                         {"a/b/c.py", true},
                                         {".hidden", true},
                                         {"", false},
                                         {"/etc/passwd", false},
                                         {"../x", false},
                                         {"a/../../x", false},
                                         {"a/./b", false},
                                         {"a//b", false},
                                         {"a/", false},
                                         {"a\\..\\b", false}}) {
    EXPECT_EQ(ops::is_safe_archive_entry_name(c.name), c.safe) << c.name;
  }
  qorv_test::FakeServer server;
  auto invoker = make(server);
  // One bad name rejects the whole archive, even when a good entry comes before it.
  EXPECT_THROW(skills(*invoker)._zip_entries({{"ok/SKILL.md", "x"}, {"ok/../../evil", "y"}}), ex::SkillOperationError);
}

TEST(SkillArchive, FolderUnpacksToItsFilesUnderTheSkillName) {
  TempDir dir;
  const std::string md = skill_md("report-kit");
  dir.write("SKILL.md", md);
  dir.write("scripts/run.py", "print('hi')\n");
  dir.write("reference/deep/notes.txt", "");
  // A link to a file inside the folder is packed with the target's bytes.
  std::filesystem::create_symlink("scripts/run.py", dir.path / "run-link.py");

  qorv_test::FakeServer server;
  auto invoker = make(server);
  const auto archive = skills(*invoker).archive_folder(dir.path);
  EXPECT_EQ(archive->filename, "report-kit.zip");
  EXPECT_EQ(archive->mime_type, "application/zip");
  const auto entries = unzip(archive->data);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_TRUE(e.deflated) << e.name;
  }
  // Entries are expected in byte order, not in the order written: "S" sorts before lowercase
  // letters, and "reference" before "run-link.py". The index checks below depend on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"report-kit/SKILL.md", "report-kit/reference/deep/notes.txt",
                                             "report-kit/run-link.py", "report-kit/scripts/run.py"}));
  EXPECT_EQ(entries[0].data, md);
  // Index 2 is the link, so this proves that its target's content was stored rather than the link
  // path.
  EXPECT_EQ(entries[2].data, "print('hi')\n");

  // The archive is what create sends unchanged.
  auto files = skills(*invoker)._format_skill_file(*archive);
  // archive_folder labels its result "application/zip", which takes the unchanged path in
  // _format_skill_file, so the folder is not packed twice.
  EXPECT_EQ(files, (ops::SkillUploadFiles{{"report-kit.zip", archive->data}}));
}

// Each setup changes a folder that is otherwise valid, and the message part shows that it was
// refused for the intended reason. The limits default to an empty initializer except in the two
// rows that test them.
TEST(SkillArchive, HostileFoldersAreRefused) {
  TempDir outside;
  outside.write("secret.txt", "top secret");
  struct Case {
    std::string label;
    std::function<void(const TempDir&)> setup;
    ops::SkillFolderLimits limits;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"absolute link out",
       [&](const TempDir& d) { std::filesystem::create_symlink(outside.path / "secret.txt", d.path / "leak.txt"); },
       {}, "points outside the skill folder"},
      {"dot-dot link out",
       [&](const TempDir& d) {
         // Both folders are siblings in the temporary directory, so one step up and the other
         // folder's name reach the secret file by a relative path.
         std::filesystem::create_symlink("../" + outside.path.filename().string() + "/secret.txt", d.path / "up.txt");
       },
       {}, "points outside the skill folder"},
      {"dot-dot inside a nested link",
       [](const TempDir& d) {
         // A relative link target is resolved from the folder holding the link, here "sub", so the
         // climb has to be followed from there and not from the skill root.
         d.write("sub/keep.txt", "x");
         std::filesystem::create_symlink("../../../../../../etc/hostname", d.path / "sub" / "host");
       },
       {}, "points outside the skill folder"},
      {"link to a folder", [](const TempDir& d) { std::filesystem::create_symlink(".", d.path / "loop"); }, {},
       "no regular file"},
      {"too many files",
       [](const TempDir& d) {
         // Three files plus the SKILL.md written beforehand make four, one over the limit of 3. In
         // the next row, 2048 bytes go over the limit of 1024.
         for (int i = 0; i < 3; ++i) d.write("f" + std::to_string(i), "x");
       },
       {.max_files = 3, .max_bytes = 1 << 20}, "more than 3 files"},
      {"too many bytes", [](const TempDir& d) { d.write("big.bin", std::string(2048, 'x')); },
       {.max_files = 100, .max_bytes = 1024}, "more than 1024 bytes"},
      {"no SKILL.md", [](const TempDir& d) { std::filesystem::remove(d.path / "SKILL.md"); }, {}, "has no SKILL.md"},
  };
  qorv_test::FakeServer server;
  auto invoker = make(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Written before the setup runs, so the other cases do not fail for a missing SKILL.md and the
    // last case has a file to remove.
    dir.write("SKILL.md", skill_md("hostile"));
    c.setup(dir);
    try {
      skills(*invoker).archive_folder(dir.path, c.limits);
      ADD_FAILURE() << "packed";
    } catch (const ex::SkillOperationError& e) {
      EXPECT_NE(e.message().value_or("").find(c.message_part), std::string::npos) << e.message().value_or("");
      EXPECT_EQ(e.invoker_class_name(), "AnthropicSkillOperations");
    }
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
