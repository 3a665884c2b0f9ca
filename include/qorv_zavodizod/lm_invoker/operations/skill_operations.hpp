// Skill namespace of a language-model invoker and its version sub-namespace. Public operations
// run the overridable do_* hooks inside the operation wrapping; the base hooks refuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_core/deprecation.hpp"
#include "qorv_zavodizod/lm_invoker/operations/utils.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/skill.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

inline constexpr std::string_view FRONTMATTER_DELIMITER = "---";
inline constexpr std::string_view NAME_FIELD = "name";
inline constexpr std::string_view INVALID_SKILL_FORMAT_MSG =
    "Invalid skill format. The SKILL.md file needs a valid YAML frontmatter block with a `name`. Fix the file "
    "and retry.";

// Whole-text match of ^(?=.{1,64}$)(?!.*--)[a-z0-9]+(?:-[a-z0-9]+)*$ with no trailing line feed.
bool is_valid_skill_name(std::string_view name) noexcept;

class VersionOperations : public SupportedMethodsMixin {
 public:
  explicit VersionOperations(OperationsInvoker& invoker) : _invoker(invoker) {}
  virtual std::string_view class_name() const { return "VersionOperations"; }

  qorv_core::Task<std::vector<qorv_zavodizod::schema::Skill>> list(std::string skill_id);
  qorv_core::Task<qorv_zavodizod::schema::Skill> create(std::string skill_id, qorv_zavodizod::schema::attachment::AttachmentPtr file,
                                        boost::json::object options = {});
  qorv_core::Task<qorv_zavodizod::schema::Skill> retrieve(std::string skill_id, std::string version);
  qorv_core::Task<void> delete_(std::string skill_id, std::string version);

 protected:
  virtual qorv_core::Task<std::vector<qorv_zavodizod::schema::Skill>> do_list(std::string skill_id);
  virtual qorv_core::Task<qorv_zavodizod::schema::Skill> do_create(std::string skill_id, qorv_zavodizod::schema::attachment::AttachmentPtr file,
                                                   boost::json::object options);
  virtual qorv_core::Task<qorv_zavodizod::schema::Skill> do_retrieve(std::string skill_id, std::string version);
  virtual qorv_core::Task<void> do_delete(std::string skill_id, std::string version);

  // A further public operation of a provider class, wrapped under the label "skill.version.<name>";
  // it keeps the invoker alive until it ends.
  template <class R>
  qorv_core::Task<R> _wrapped(std::string_view name, qorv_core::Task<R> op) const {
    return qorv_core::keep_alive(_invoker._keep_alive(),
                                 _wrap_operation<exceptions::SkillOperationError>(
                                     std::move(op), std::string(class_name()), "skill.version." + std::string(name)));
  }

  OperationsInvoker& _invoker;
};

class SkillOperations : public SupportedMethodsMixin {
 public:
  explicit SkillOperations(OperationsInvoker& invoker) : _invoker(invoker) {}
  virtual std::string_view class_name() const { return "SkillOperations"; }

  qorv_core::Task<qorv_zavodizod::schema::Skill> create(qorv_zavodizod::schema::attachment::AttachmentPtr file, std::optional<std::string> name = std::nullopt,
                                        boost::json::object options = {});
  qorv_core::Task<std::vector<qorv_zavodizod::schema::Skill>> list();
  // Deprecated: forwards to list. The deprecated operations log a notice naming this class.
  qorv_core::Task<std::vector<qorv_zavodizod::schema::Skill>> list_skill();
  qorv_core::Task<qorv_zavodizod::schema::Skill> retrieve(std::string skill_id);
  qorv_core::Task<void> delete_(std::string skill_id);
  // Deprecated.
  qorv_core::Task<qorv_zavodizod::schema::Skill> update(std::string skill_id, qorv_zavodizod::schema::attachment::AttachmentPtr file,
                                        boost::json::object options = {});
  // Deprecated.
  qorv_core::Task<std::vector<qorv_zavodizod::schema::Skill>> list_versions(std::string skill_id);

  // The version sub-namespace; the base refuses on every access.
  virtual VersionOperations& version();

  // Name of a SKILL.md file from its front matter, validated by the skill-name rule.
  std::string _extract_skill_name(std::string_view data) const;
  // The front matter's `name` entry as loaded; throws for every malformed file.
  struct FrontMatterName {
    bool present = false;
    bool is_null = false;
    bool is_string = false;
    // The string itself, or the text form of any other value.
    std::string text;
  };
  FrontMatterName _parse_frontmatter(std::string_view data) const;
  static std::optional<std::string> _extract_frontmatter(std::string_view text);

 protected:
  virtual qorv_core::Task<qorv_zavodizod::schema::Skill> do_create(qorv_zavodizod::schema::attachment::AttachmentPtr file, std::optional<std::string> name,
                                                   boost::json::object options);
  virtual qorv_core::Task<std::vector<qorv_zavodizod::schema::Skill>> do_list();
  virtual qorv_core::Task<qorv_zavodizod::schema::Skill> do_retrieve(std::string skill_id);
  virtual qorv_core::Task<void> do_delete(std::string skill_id);
  virtual qorv_core::Task<qorv_zavodizod::schema::Skill> do_update(std::string skill_id, qorv_zavodizod::schema::attachment::AttachmentPtr file,
                                                   boost::json::object options);
  virtual qorv_core::Task<std::vector<qorv_zavodizod::schema::Skill>> do_list_versions(std::string skill_id);

  [[noreturn]] void raise_format_error(std::exception_ptr cause = nullptr) const;
  // Deprecation notice naming this class and the operation.
  void warn_deprecated(std::string_view operation, const qorv_core::Deprecation& info) const;

  // A further public operation of a provider class, wrapped under the label "skill.<name>"; it keeps
  // the invoker alive until it ends.
  template <class R>
  qorv_core::Task<R> _wrapped(std::string_view name, qorv_core::Task<R> op) const {
    return qorv_core::keep_alive(_invoker._keep_alive(),
                                 _wrap_operation<exceptions::SkillOperationError>(
                                     std::move(op), std::string(class_name()), "skill." + std::string(name)));
  }

  OperationsInvoker& _invoker;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
