// Skill archives unpacked with libzip, SKILL.md texts and an invoker on a fake server.
#pragma once

#include <zip.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anthropic/fake_anthropic.hpp"
#include "qorv_zavodizod/lm_invoker/operations/anthropic_skill_operations.hpp"

namespace skills_fixture {

namespace json = boost::json;
namespace ops = qorv_zavodizod::lm_invoker::operations;
namespace ex = qorv_zavodizod::exceptions;
namespace schema = qorv_zavodizod::schema;
using schema::attachment::Attachment;

// An unpacked entry with its content copied out, so it stays usable after the archive is closed.
struct ZipEntry {
  std::string name;
  bool deflated = false;
  std::string data;
};

// Every entry of an in-memory archive, in archive order; fails the test for an unreadable one.
inline std::vector<ZipEntry> unzip(const std::string& archive) {
  std::vector<ZipEntry> out;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: it reads directly from the string, which must stay
  // alive until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  // ZIP_CHECKCONS adds stricter consistency checks, so an archive whose headers disagree fails
  // here even if its entries could be read.
  zip_t* z = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (z == nullptr) {
    ADD_FAILURE() << "not a ZIP archive: " << zip_error_strerror(&error);
    // A failed open leaves the source with the caller. After a successful open the archive owns
    // it, and zip_close releases it.
    if (source != nullptr) zip_source_free(source);
    zip_error_fini(&error);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // The buffer gets the full uncompressed size up front because zip_fread writes into it
    // directly.
    ZipEntry e{st.name, st.comp_method == ZIP_CM_DEFLATE, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    // A short read counts as a failure too. The entry is still added, so later indexes keep
    // matching the archive.
    if (f == nullptr || zip_fread(f, e.data.data(), st.size) != static_cast<zip_int64_t>(st.size))
      ADD_FAILURE() << "entry " << e.name << " unreadable";
    if (f != nullptr) zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(z);
  zip_error_fini(&error);
  return out;
}

// The name goes in without quoting or checks, so tests can also build texts with invalid names.
inline std::string skill_md(const std::string& name, const std::string& body = "Does things.\n") {
  return "---\nname: " + name + "\ndescription: A test skill.\n---\n" + body;
}

inline std::shared_ptr<Attachment> attachment(std::string data, std::string filename, std::string mime_type) {
  Attachment::Fields fields;
  fields.data = std::move(data);
  fields.filename = std::move(filename);
  fields.mime_type = std::move(mime_type);
  return std::make_shared<Attachment>(std::move(fields));
}

// The cast is to a reference, so an invoker with another operations class throws std::bad_cast
// instead of giving a null pointer.
inline ops::AnthropicSkillOperations& skills(qorv_zavodizod::lm_invoker::AnthropicLMInvoker& invoker) {
  return dynamic_cast<ops::AnthropicSkillOperations&>(invoker.skill());
}

// A fresh folder under the temporary directory, removed with the fixture.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // The process id separates test processes running in parallel, and the counter separates
    // folders within one process.
    static int counter = 0;
    path = std::filesystem::temp_directory_path() /
           ("skills-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    // Clears what an earlier process with the same id may have left behind.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so links to other
  // folders leave their targets alone.
  ~TempDir() { std::filesystem::remove_all(path); }
  void write(const std::filesystem::path& rel, const std::string& data) const {
    // Creates missing parents, since opening a file for writing does not make folders.
    std::filesystem::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << data;
  }
};

}  // namespace skills_fixture
