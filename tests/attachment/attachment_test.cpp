/*
 * Pins down the attachment records: how bytes, base64 text, data URLs and files become an
 * attachment, and how it is turned back into text, files or message contents. Type detection works
 * on the bytes, while the extension follows the file name when it has one. The record tests fix
 * the debug text, the validation errors and the exported keys, including their order. The file
 * tests share a fixture that moves the process into a temporary folder, because relative names are
 * resolved from there.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/package.hpp"
#include "qorv_zavodizod/utils/record.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod::schema::attachment;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using qorv_zavodizod::schema::ModelProvider;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::ValidationError;
using namespace std::string_literals;

// The "s" suffix matters: the text contains zero bytes, and a plain literal would be cut at the
// first one. It is only the start of an image, which is enough for detection by signature.
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;

TEST(AttachmentDetection, ByteFixturesGiveTypeAndExtension) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string mime;
    std::string extension;
  };
  // Entries with zero bytes need the "s" suffix to keep their full length. WebP and WAV both start
  // with "RIFF" and differ only from the ninth byte on. The MP4 literal is split because "f" is a
  // hex digit and would otherwise be read as part of the \x18 escape.
  const Case cases[] = {
      {"png", kPng, "image/png", "png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s, "image/jpeg", "jpg"},
      {"gif", "GIF89a\x01\0\x01\0"s, "image/gif", "gif"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp", "webp"},
      {"wav", "RIFF\x24\0\0\0WAVEfmt "s, "audio/x-wav", "wav"},
      {"pdf", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"s, "application/pdf", "pdf"},
      {"zip", "PK\x03\x04\x14\0\0\0"s, "application/zip", "zip"},
      {"mp3", "ID3\x04\0\0\0\0\0\0"s, "audio/mpeg", "mp3"},
      {"mp4", "\0\0\0\x18" "ftypisom\0\0\0\0"s, "video/mp4", "mp4"},
      {"ogg", "OggS\0\x02\0\0"s, "audio/ogg", "ogg"},
      // No signature: libmagic, then the MIME table.
      {"text", "hello there, plain words\n", "text/plain", "txt"},
      {"html", "<!DOCTYPE html><html><head><title>x</title></head><body>hi</body></html>\n", "text/html", "html"},
      {"empty", "", "application/x-empty", "x-empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name "f" has no dot, so the extension must come from the detected type.
    auto a = Attachment::from_bytes(c.bytes, "f");
    EXPECT_EQ(a->mime_type, c.mime);
    EXPECT_EQ(a->extension, c.extension);
    EXPECT_EQ(a->data, c.bytes);
  }
}

TEST(AttachmentDetection, FileNameSettlesNameAndExtension) {
  struct Case {
    std::optional<std::string> filename;
    std::string extension;
  };
  // The extension is whatever follows the last dot, and the bytes do not overrule it: PNG data
  // named "photo.jpg" keeps "jpg". Without a dot the detected type supplies it, so "notes" gives
  // "png". A trailing dot gives an empty extension, and a slash after the dot is not treated
  // specially.
  const Case cases[] = {
      {"photo.jpg", "jpg"}, {"archive.tar.gz", "gz"}, {"notes", "png"}, {"name.", ""}, {".env", "env"},
      {"a.b c/d", "b c/d"},
  };
  for (const auto& c : cases) {
    auto a = Attachment::from_bytes(kPng, c.filename);
    EXPECT_EQ(a->mime_type, "image/png") << *c.filename;
    EXPECT_EQ(a->extension, c.extension) << *c.filename;
    EXPECT_EQ(a->filename, *c.filename);
  }
  // The shape of a random version 4 UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b. The ending comes from the detected type.
  const std::regex uuid_name("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png");
  auto unnamed = Attachment::from_bytes(kPng);
  // An empty name is treated like a missing one and also gets a generated name.
  auto empty_name = Attachment::from_bytes(kPng, "");
  EXPECT_TRUE(std::regex_match(unnamed->filename, uuid_name)) << unnamed->filename;
  EXPECT_TRUE(std::regex_match(empty_name->filename, uuid_name)) << empty_name->filename;
  EXPECT_NE(unnamed->filename, empty_name->filename);
  EXPECT_FALSE(unnamed->url.has_value());
  EXPECT_TRUE(unnamed->metadata.empty());
}

TEST(AttachmentDetection, UnknownMimeTypeGivesItsSubtype) {
  // A C source: libmagic names a type the MIME table does not list.
  auto a = Attachment::from_bytes("#include <stdio.h>\nint main(void) { return 0; }\n");
  EXPECT_EQ(a->mime_type, "text/x-c");
  // With no table entry to use, the part of the type after the slash becomes the extension.
  EXPECT_EQ(a->extension, "x-c");
}

TEST(AttachmentConversion, Base64AndDataUrls) {
  auto a = Attachment::from_bytes(kPng, "p.png");
  const std::string url = a->to_data_url();
  EXPECT_EQ(url, "data:image/png;base64," + a->to_base64());
  EXPECT_EQ(Attachment::from_data_url(url)->data, kPng);
  EXPECT_EQ(Attachment::from_base64("aGVsbG8=")->data, "hello");
  // Whitespace is dropped before decoding, wherever it stands: "aGVs" and "bG8h" give "hel" and
  // "lo!". The line with a tab and spaces around the padding checks the same.
  EXPECT_EQ(Attachment::from_base64("aGVs\nbG8h")->data, "hello!");
  EXPECT_EQ(Attachment::from_base64("aGk=")->data, "hi");
  EXPECT_EQ(Attachment::from_base64("a G\tk = ")->data, "hi");
  // Missing padding is an error and is not filled in: the text has three characters, and valid
  // input comes in groups of four.
  EXPECT_THROW(Attachment::from_base64("aGk"), qorv_core::ValueError);
  EXPECT_THROW(Attachment::from_base64("aGVsbG8"), qorv_core::ValueError);

  // The type written in the URL is ignored.
  auto text = Attachment::from_data_url("data:image/png;base64," + Attachment::encode_base64("just some text\n"));
  // The content is detected again from the decoded bytes, so the "image/png" in the URL has no
  // effect.
  EXPECT_EQ(text->mime_type, "text/plain");
  // Without the base64 marker the URL is refused with the base value error. The more specific
  // handler has to stand first, since a handler for a base class placed before it would catch
  // both.
  try {
    Attachment::from_data_url("data:image/png,abc");
    FAIL();
  } catch (const ZavodizodValueError&) {
    FAIL() << "expected a plain value error";
  } catch (const qorv_core::ValueError&) {
  }
  // Lengths 0 to 6 go twice through the padding cases: no "=", two for one leftover byte, one for
  // two. The explicit length keeps the zero byte inside the string.
  for (std::size_t n = 0; n < 7; ++n) {
    const std::string bytes = std::string("\xFF\x00\x10\x80zq", n);
    EXPECT_EQ(Attachment::decode_base64(Attachment::encode_base64(bytes)), bytes) << n;
  }
}

TEST(AttachmentConversion, EmptyDataAndMimeTypeAreRefused) {
  auto a = Attachment::from_bytes("");
  // FAIL returns only from this lambda, so the checks after it still run.
  auto expect_message = [](auto&& f, const std::string& message) {
    try {
      f();
      FAIL() << "no error";
    } catch (const ZavodizodValueError& e) {
      EXPECT_EQ(e.message().value_or(""), message);
      EXPECT_EQ(e.code(), "QORV-INF-VALIDATION");
    }
  };
  const std::string data_msg = "Attachment data is empty. Provide non-empty attachment data and retry.";
  const std::string mime_msg = "Attachment mime type is empty. Provide a MIME type and retry.";
  expect_message([&] { a->to_base64(); }, data_msg);
  expect_message([&] { a->to_data_url(); }, data_msg);
  // The data is still empty here, yet the error is about the MIME type: when both are missing,
  // to_data_url reports the type first.
  a->mime_type.clear();
  expect_message([&] { a->to_data_url(); }, mime_msg);
}

TEST(AttachmentRecord, DebugTextForm) {
  auto pdf = Attachment::create({.data = "%PDF-1.4 more", .filename = "report.pdf", .mime_type = "application/pdf",
                                 .extension = "pdf"});
  // The data shows only its first five bytes in hex: "%PDF-" is 25 50 44 46 2d. This keeps large
  // content out of logs.
  EXPECT_EQ(pdf->repr(),
            "Attachment(data='255044462d...', filename='report.pdf', mime_type='application/pdf', extension='pdf', "
            "url=None, metadata='{}')");
  EXPECT_EQ(pdf->str(), pdf->repr());
  auto small = Attachment::create({.data = "abc", .filename = "it's.txt", .mime_type = "text/plain",
                                   .extension = "txt", .url = "https://h/x?token=1", .metadata = {{"k", 1}}});
  // The dots follow even when all of the data fits, as with the three bytes of "abc". Text
  // containing a single quote is put in double quotes, and the token value in the URL is masked.
  EXPECT_EQ(small->repr(),
            "Attachment(data='616263...', filename=\"it's.txt\", mime_type='text/plain', extension='txt', "
            "url='https://h/x?token=[REDACTED]', metadata=\"{'k': 1}\")");
  EXPECT_TRUE(Attachment::create({})->repr().starts_with("Attachment(data='...', "));
}

TEST(AttachmentRecord, ValidationAndProviderOptions) {
  // The unknown key is ignored rather than reported, and the provider name given as text becomes
  // the enum key.
  auto a = Attachment::model_validate({{"data", "x"}, {"filename", "f"}, {"mime_type", "m"}, {"extension", "e"},
                                       {"unknown", 1}, {"provider_config", AnyMap{{"openai", AnyMap{{"detail", "high"}}}}}});
  ASSERT_TRUE(a->provider_config.contains(ModelProvider::OPENAI));
  // Options are merged into the existing ones: "detail" is overwritten and "other" is added.
  a->with_kwargs(ModelProvider::OPENAI, {{"detail", "low"}, {"other", true}});
  EXPECT_EQ(a->provider_config.at(ModelProvider::OPENAI), (AnyMap{{"detail", "low"}, {"other", true}}));
  // Called without options, it still creates an entry, which is empty.
  a->with_kwargs("anthropic");
  EXPECT_TRUE(a->provider_config.at(ModelProvider::ANTHROPIC).empty());
  EXPECT_THROW(a->with_kwargs("nobody", {{"x", 1}}), qorv_core::ValueError);
  // The refused provider left nothing behind: only the OpenAI and Anthropic entries exist.
  EXPECT_EQ(a->provider_config.size(), 2u);

  try {
    // All faults are gathered before the error is thrown: filename and extension are missing,
    // mime_type is a number, and the provider is unknown. They are listed in field order, not
    // input order.
    Attachment::model_validate({{"data", "x"}, {"mime_type", 3}, {"provider_config", AnyMap{{"nobody", AnyMap{}}}}});
    FAIL();
  } catch (const ValidationError& e) {
    std::vector<std::string> locs;
    for (const auto& err : e.errors()) locs.push_back(err.loc);
    EXPECT_EQ(locs, (std::vector<std::string>{"filename", "mime_type", "extension", "provider_config"}));
  }
  // Fresh maps per record.
  auto b = Attachment::create({});
  // Two default records must not share their metadata, so a change to one is looked for in the
  // other.
  auto c = Attachment::create({});
  b->metadata.set("k", 1);
  EXPECT_TRUE(c->metadata.empty());
}

TEST(AttachmentRecord, ExportedFormsLeaveOutWhatEachKindHides) {
  auto a = Attachment::create({.data = "abc", .filename = "f.txt", .mime_type = "text/plain", .extension = "txt"});
  // with_kwargs returns the record itself, which allows the context to be configured in the same
  // chain.
  a->with_kwargs(ModelProvider::OPENAI, {{"detail", "high"}}).configure_context({.fields = std::vector<std::string>{"url"}});
  const AnyMap dump = a->model_dump();
  EXPECT_EQ(dump.keys(), (std::vector<std::string>{"data", "filename", "mime_type", "extension", "url", "metadata",
                                                   "provider_config", "context_config"}));
  // The dump holds enough to rebuild an equal record, including the provider options and the
  // context settings.
  auto back = Attachment::model_validate(dump);
  EXPECT_EQ(back->repr(), a->repr());
  EXPECT_EQ(back->provider_config, a->provider_config);
  EXPECT_EQ(back->context_config->fields, std::vector<std::string>{"url"});

  URLAttachment url_attachment({.data = "x", .filename = "f", .mime_type = "image/png", .extension = ".png",
                                .url = "https://h/a.png"});
  // The data and file name are left out here, although they were set on the record.
  EXPECT_EQ(url_attachment.model_dump().keys(),
            (std::vector<std::string>{"mime_type", "extension", "url", "metadata", "provider_config", "context_config"}));
  UploadedAttachment uploaded("file-1", "openai", {.data = "x", .filename = "f", .mime_type = "m", .extension = "e"});
  // Only the reference to the provider's file is exported: content, name, type and extension are
  // left out, and the subclass's own fields come after the inherited ones.
  EXPECT_EQ(uploaded.model_dump().keys(), (std::vector<std::string>{"url", "metadata", "provider_config",
                                                                    "context_config", "id", "provider"}));
  EXPECT_EQ(uploaded.repr(), "UploadedAttachment(id='file-1', provider='openai', url=None, metadata='{}')");
}

TEST(AttachmentContext, ConfigurationAndPlacement) {
  auto a = Attachment::create({.data = "x", .filename = "a.txt", .mime_type = "text/plain", .extension = "txt",
                               .metadata = {{"page", 3}}});
  // Without a context configuration the attachment is the only content.
  ASSERT_EQ(a->to_context_contents().size(), 1u);

  // Called without arguments, it stores a configuration with no fields and an empty template,
  // which adds no context.
  a->configure_context();
  EXPECT_TRUE(a->context_config->fields.empty());
  EXPECT_EQ(a->context_config->template_, "");
  EXPECT_EQ(a->context_config->context_placement, ContextPlacement::AFTER);
  EXPECT_EQ(a->to_context_contents().size(), 1u);

  a->configure_context({.fields = std::vector<std::string>{"filename"}});
  auto contents = a->to_context_contents();
  ASSERT_EQ(contents.size(), 2u);
  // The default placement is after, so the attachment itself comes first and the text second. The
  // pointer comparison shows that it is not copied.
  EXPECT_EQ(std::get<std::shared_ptr<const Attachment>>(contents[0]).get(), a.get());
  EXPECT_EQ(std::get<std::string>(contents[1]), "Attachment context:\n" + *ContextConfig{.fields = {"filename"}}.render({{"filename", "a.txt"}}));

  // The empty template is kept as given and not replaced by the default, so the context is an
  // empty string, now in front of the attachment.
  a->configure_context({.placement = "before"s, .fields = std::vector<std::string>{"url"}, .template_ = ""});
  contents = a->to_context_contents();
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(std::get<std::string>(contents[0]), "");

  // Placement names are case-sensitive. This call and the next one throw, and the stored
  // configuration must stay as it was before them.
  EXPECT_THROW(a->configure_context({.placement = "BEFORE"s, .fields = std::vector<std::string>{"url"}}),
               qorv_core::ValueError);
  EXPECT_THROW(a->configure_context({.fields = std::vector<std::string>{"size"}}), ValidationError);
  EXPECT_EQ(a->context_config->context_placement, ContextPlacement::BEFORE);  // unchanged

  // An empty list that is given differs from no list at all: the default template is filled in,
  // unlike in the first call above. With no fields chosen there is still no context content.
  a->configure_context({.fields = std::vector<std::string>{}});
  EXPECT_EQ(a->context_config->template_, "Attachment context:\n{context_json}");
  EXPECT_EQ(a->to_context_contents().size(), 1u);

  auto config = AttachmentContextConfig::model_validate({{"context_placement", "before"}});
  EXPECT_EQ(config.context_placement, ContextPlacement::BEFORE);
  // Validating a configuration directly defaults to the metadata field, whereas
  // configure_context() without arguments leaves the list empty.
  EXPECT_EQ(config.fields, std::vector<std::string>{"metadata"});
  EXPECT_THROW(AttachmentContextConfig::model_validate({{"fields", qorv_zavodizod::utils::ValueList{"size"}}}),
               ValidationError);
}

class AttachmentFiles : public ::testing::Test {
 protected:
  // Moves the process into a nested folder, so a name with one ".." still lands inside dir_ and is
  // removed with it. The working directory belongs to the whole process, so the old one is kept
  // for TearDown.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qorv_attachment_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "sub");
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_ / "sub");
  }
  void TearDown() override {
    // The process leaves the folder before it is deleted, because removing the current directory
    // can fail or leave later tests without a valid one.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::filesystem::path previous_;
  qorv_core::testing::LogCapture logs_;
};

TEST_F(AttachmentFiles, WriteAndReadBack) {
  auto a = Attachment::from_bytes(kPng, "photo.png");
  // Without a path, the attachment's own file name is used, relative to the working directory.
  EXPECT_TRUE(a->write_to_file());
  EXPECT_EQ(logs_.messages("qorv_zavodizod.schema.attachment.attachment", qorv_core::LogLevel::info),
            std::vector<std::string>{"Attachment written to file: 'photo.png'"});
  auto loaded = Attachment::from_path("photo.png");
  EXPECT_EQ(loaded->data, kPng);
  EXPECT_EQ(loaded->filename, "photo.png");
  EXPECT_EQ(loaded->mime_type, "image/png");
  EXPECT_FALSE(loaded->url.has_value());
  EXPECT_EQ(Attachment::from_path((dir_ / "sub" / "photo.png").string())->filename, "photo.png");
  // A given name replaces the one from the path, and the extension follows it although the bytes
  // are PNG.
  EXPECT_EQ(Attachment::from_path("photo.png", "given.jpg")->extension, "jpg");

  // A failed write returns false and logs one error instead of throwing, while the failed reads
  // below do throw.
  EXPECT_FALSE(a->write_to_file((dir_ / "missing" / "x.png").string()));
  EXPECT_EQ(logs_.messages({}, qorv_core::LogLevel::error).size(), 1u);
  EXPECT_TRUE(logs_.messages({}, qorv_core::LogLevel::error)[0].starts_with("Failed to write attachment to file: "));

  EXPECT_THROW(Attachment::from_path("nothing-here.bin"), std::filesystem::filesystem_error);
  // A folder exists but is not readable as a file, so it gives the same kind of error as a missing
  // path.
  EXPECT_THROW(Attachment::from_path(dir_.string()), std::filesystem::filesystem_error);
}

TEST_F(AttachmentFiles, CraftedFileNamesDoNotEscapeTheDirectory) {
  // The names cover one step up, an absolute path, a bare ".." and a climb hidden behind a normal
  // folder. Each is refused because write_to_file() takes the target from the attachment's name.
  for (const std::string name : {"../escape.png", "/tmp/abs.png", "..", "a/../../b.png"}) {
    auto a = Attachment::from_bytes(kPng, name);
    EXPECT_FALSE(a->write_to_file()) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.png"));
  // One logged error for each of the four names.
  EXPECT_EQ(logs_.messages({}, qorv_core::LogLevel::error).size(), 4u);
  // An explicit path is the caller's choice.
  EXPECT_TRUE(Attachment::from_bytes(kPng, "../escape.png")->write_to_file("../escape.png"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "escape.png"));
}

TEST(UploadedAttachmentAndStore, BuildAndTextForms) {
  auto u = UploadedAttachment::model_validate({{"id", "file-1"}, {"provider", "openai"}, {"data", "secret bytes"}});
  EXPECT_EQ(u->repr(), "UploadedAttachment(id='file-1', provider='openai', url=None, metadata='{}')");
  EXPECT_EQ(u->str(), u->repr());
  // The data is kept on the record although the text form above does not show it.
  EXPECT_EQ(u->data, "secret bytes");
  // Fields that the base attachment requires may be missing here and stay empty.
  EXPECT_EQ(u->mime_type, "");
  u->url = "https://g/files/1";
  EXPECT_EQ(u->repr(), "UploadedAttachment(id='file-1', provider='openai', url='https://g/files/1', metadata='{}')");
  // Metadata may be left out, but an explicit null is refused.
  EXPECT_THROW(UploadedAttachment::model_validate({{"id", "x"}, {"provider", "p"}, {"metadata", nullptr}}),
               ValidationError);
  try {
    // Both faults are reported together: the id has the wrong type and the provider is missing.
    UploadedAttachment::model_validate({{"id", 3}});
    FAIL();
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.errors()[0].loc, "id");
    EXPECT_EQ(e.errors()[1].loc, "provider");
  }

  auto s1 = AttachmentStore::model_validate({{"id", "vs_1"}, {"provider", "openai"}});
  // Empty strings are accepted; only a missing key fails, as the last check shows.
  auto s2 = AttachmentStore::model_validate({{"id", ""}, {"provider", ""}});
  // Set on one store and looked for in the other, to show that each has its own map.
  s1.metadata.set("k", "v");
  EXPECT_TRUE(s2.metadata.empty());
  EXPECT_EQ(s1.repr(), "AttachmentStore(id='vs_1', provider='openai', metadata=\"{'k': 'v'}\")");
  EXPECT_THROW(AttachmentStore::model_validate({{"id", "x"}}), ValidationError);
}

}  // namespace

}  // namespace QORV_UNITY_ID
