// Tokenizers that render chat templates, loaded from a local folder or by model-hub name.
//
// A tokenizer folder holds tokenizer_config.json, whose "chat_template" is a template text or a
// list of {"name", "template"} entries and whose special tokens ("bos_token", "eos_token", ...)
// are texts or {"content": text} objects, and/or chat_template.jinja, which takes precedence over
// the config's template. A name that is no local folder is resolved as the model hub's own client
// resolves it: its local cache (HF_HUB_CACHE, else HF_HOME/hub, else ~/.cache/huggingface/hub),
// then a download of those two files from HF_ENDPOINT (https://huggingface.co by default) into
// that cache, with the token of HF_TOKEN or of the hub client's saved login; HF_HUB_OFFLINE=1
// stops at the cache.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "qorv_core/exceptions.hpp"

namespace qorv_zavodizod::prompt_formatter {

// A name or folder that cannot be resolved or read.
class TokenizerLoadError : public qorv_core::BaseError, public qorv_core::OSErrorKind {
  QORV_CORE_ERROR_BODY(TokenizerLoadError, qorv_core::BaseError)
};

// A malformed tokenizer config, or no usable chat template.
class TokenizerError : public qorv_core::BaseError, public qorv_core::ValueErrorKind {
  QORV_CORE_ERROR_BODY(TokenizerError, qorv_core::BaseError)
};

class ChatTokenizer {
 public:
  // Throws TokenizerLoadError when `name_or_path` is neither a readable tokenizer folder nor a
  // model-hub name that resolves (its message names where it looked), and TokenizerError when the
  // config is malformed. A download blocks the calling thread.
  static std::shared_ptr<const ChatTokenizer> from_pretrained(const std::string& name_or_path);

  const std::string& name_or_path() const noexcept { return name_or_path_; }
  // The template used by default: the single template, or the one named "default".
  const std::optional<std::string>& chat_template() const noexcept { return chat_template_; }
  // Every template by name ("default" for a single template).
  const std::map<std::string, std::string>& chat_templates() const noexcept { return chat_templates_; }
  // Special tokens by attribute name, as texts (additional_special_tokens as a list of texts).
  const boost::json::object& special_tokens_map() const noexcept { return special_tokens_; }

  // Renders the default chat template over `conversation` (role/content maps) as text, with the
  // special tokens and add_generation_prompt false. Throws TokenizerError without a template;
  // template errors pass as the engine raises them.
  std::string apply_chat_template(const boost::json::array& conversation) const;

 private:
  std::string name_or_path_;
  std::optional<std::string> chat_template_;
  std::map<std::string, std::string> chat_templates_;
  boost::json::object special_tokens_;
};

}  // namespace qorv_zavodizod::prompt_formatter
