// One run of code by the provider's code-execution tool.
// The light form of schema/code_exec_result.hpp (which also brings type_alias.hpp).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "qorv_zavodizod/schema/records/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

// A text or an attachment produced by a code run.
using CodeExecOutput = std::variant<std::string, AttachmentPtr>;

struct CodeExecResult {
  std::string id;
  std::string code;
  std::vector<CodeExecOutput> output;

  // "output" items are texts or attachment object leaves; unknown keys are dropped.
  static CodeExecResult model_validate(const utils::AnyMap& data);

  // Texts and attachments' field maps in "output".
  utils::AnyMap field_map() const;
  // CodeExecResult(id='', code='', output=[])
  std::string repr() const;
  std::string str() const;

  friend bool operator==(const CodeExecResult& a, const CodeExecResult& b);
};

}  // namespace qorv_zavodizod::schema
