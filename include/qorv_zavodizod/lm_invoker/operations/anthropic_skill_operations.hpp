// Skill namespace of the Anthropic invoker and its version sub-namespace: skills hosted by the
// provider, uploaded as ZIP archives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "qorv_zavodizod/lm_invoker/operations/skill_operations.hpp"

namespace qorv_zavodizod::lm_invoker {
class AnthropicLMInvoker;
}

namespace qorv_zavodizod::lm_invoker::operations {

inline constexpr std::string_view SKILL_ZIP_MIME_TYPE = "application/zip";
inline constexpr std::string_view SKILL_MARKDOWN_EXTENSION = ".md";
inline constexpr std::string_view DEFAULT_SKILL_NAME = "SKILL.md";
inline constexpr std::string_view INTERNAL_SERVER_ERROR_MSG = "internal server error";

// (file name, bytes) pairs sent as the files of a skill or version creation.
using SkillUploadFiles = std::vector<std::pair<std::string, std::string>>;

// Bounds of a folder packed by AnthropicSkillOperations::archive_folder.
struct SkillFolderLimits {
  std::size_t max_files = 1000;
  std::uintmax_t max_bytes = 8 * 1024 * 1024;
};

// True for a relative entry name of "/"-separated parts, none empty, "." or "..", without "\".
bool is_safe_archive_entry_name(std::string_view name) noexcept;

class AnthropicVersionOperations;

class AnthropicSkillOperations : public SkillOperations {
 public:
  explicit AnthropicSkillOperations(AnthropicLMInvoker& invoker);
  ~AnthropicSkillOperations() override;
  std::string_view class_name() const override { return "AnthropicSkillOperations"; }
  const SupportedMethods& supported_methods() const override;

  // Made on first use and kept.
  VersionOperations& version() override;

  // A ZIP attachment of a skill folder: every file under `folder` as the entry
  // "<name>/<relative path>", where <name> is the front-matter name of the folder's SKILL.md, and
  // the archive named "<name>.zip". The walk is checked before any file is read: an entry name
  // that leaves the folder, a link whose target lies outside it or is no regular file, anything
  // but files and folders, or more files or bytes than `limits` allow raise SkillOperationError.
  qorv_zavodizod::schema::attachment::AttachmentPtr archive_folder(const std::filesystem::path& folder,
                                                   SkillFolderLimits limits = {}) const;

  // ---- helpers shared with the version namespace
  qorv_core::Task<boost::json::value> _retrieve_raw(std::string skill_id);
  qorv_core::Task<qorv_zavodizod::schema::Skill> _retrieve_skill_info(std::string skill_id);
  // A ZIP attachment unchanged; a ".md" file packed as "<name>.zip" holding "<name>/SKILL.md".
  SkillUploadFiles _format_skill_file(const qorv_zavodizod::schema::attachment::Attachment& file) const;
  using PageFetcher = std::function<qorv_core::Task<boost::json::value>(std::string)>;
  using ItemParser = std::function<qorv_zavodizod::schema::Skill(const boost::json::value&)>;
  // Every page's records in order; stops (with a warning) on a page token seen before.
  qorv_core::Task<std::vector<qorv_zavodizod::schema::Skill>> _paginate_skills(boost::json::value initial_page, ItemParser parser_func,
                                                               PageFetcher next_page_fetcher,
                                                               std::string log_message) const;
  static qorv_zavodizod::schema::Skill _parse_skill(const boost::json::value& data);
  static qorv_zavodizod::schema::Skill _parse_skill_version(const boost::json::value& data, std::string skill_type);
  // An in-memory ZIP archive with one deflated entry per pair, in order; unsafe entry names
  // raise SkillOperationError.
  std::string _zip_entries(const SkillUploadFiles& entries) const;

 protected:
  qorv_core::Task<qorv_zavodizod::schema::Skill> do_create(qorv_zavodizod::schema::attachment::AttachmentPtr file, std::optional<std::string> name,
                                           boost::json::object options) override;
  qorv_core::Task<std::vector<qorv_zavodizod::schema::Skill>> do_list() override;
  qorv_core::Task<qorv_zavodizod::schema::Skill> do_retrieve(std::string skill_id) override;
  qorv_core::Task<void> do_delete(std::string skill_id) override;
  qorv_core::Task<qorv_zavodizod::schema::Skill> do_update(std::string skill_id, qorv_zavodizod::schema::attachment::AttachmentPtr file,
                                           boost::json::object options) override;
  qorv_core::Task<std::vector<qorv_zavodizod::schema::Skill>> do_list_versions(std::string skill_id) override;

 private:
  [[noreturn]] void refuse(std::string message) const;

  AnthropicLMInvoker& _anthropic;
  std::unique_ptr<AnthropicVersionOperations> version_;
};

class AnthropicVersionOperations : public VersionOperations {
 public:
  AnthropicVersionOperations(AnthropicLMInvoker& invoker, AnthropicSkillOperations& skill_ops);
  std::string_view class_name() const override { return "AnthropicVersionOperations"; }
  const SupportedMethods& supported_methods() const override;

 protected:
  qorv_core::Task<std::vector<qorv_zavodizod::schema::Skill>> do_list(std::string skill_id) override;
  qorv_core::Task<qorv_zavodizod::schema::Skill> do_create(std::string skill_id, qorv_zavodizod::schema::attachment::AttachmentPtr file,
                                           boost::json::object options) override;
  qorv_core::Task<qorv_zavodizod::schema::Skill> do_retrieve(std::string skill_id, std::string version) override;
  qorv_core::Task<void> do_delete(std::string skill_id, std::string version) override;

 private:
  AnthropicLMInvoker& _anthropic;
  AnthropicSkillOperations& _skill_ops;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
