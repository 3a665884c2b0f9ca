/*
 * Loads the chat template and special tokens of a tokenizer and renders conversations with them.
 * Loading takes a local folder or, failing that, a model hub snapshot, and reads the JSON config
 * and the separate template file, of which one is enough. Rendering uses one shared Jinja
 * environment and passes the special tokens and the conversation as template variables. A
 * tokenizer without a usable template still loads; the error comes when a template is applied.
 */
#include "qorv_zavodizod/prompt_formatter/chat_tokenizer.hpp"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "jinja/jinja.hpp"
#include "prompt_formatter/model_hub.hpp"
#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::prompt_formatter {

QORV_CORE_ERROR_INFO(TokenizerLoadError, qorv_core::BaseError, "TokenizerLoadError",
                     std::string("QORV-INF-TOKENIZER-LOAD"), std::nullopt,
                     qorv_core::RecoveryInfo{}, nullptr, false)
QORV_CORE_ERROR_INFO(TokenizerError, qorv_core::BaseError, "TokenizerError", std::nullopt, std::nullopt,
                     qorv_core::RecoveryInfo{}, nullptr, false)

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kConfigFile = "tokenizer_config.json";
constexpr std::string_view kTemplateFile = "chat_template.jinja";
// These config entries become template variables under the same names.
constexpr std::string_view kSpecialTokenNames[] = {"bos_token", "eos_token", "unk_token", "sep_token",
                                                   "pad_token", "cls_token", "mask_token"};

// Binary mode keeps the bytes as stored. An empty file isn't an error: inserting nothing sets the
// fail bit on ss, while the check looks at the input stream.
std::string read_text(const fs::path& file, const std::string& name_or_path) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad())
    throw TokenizerLoadError(fmt::format("Can't read {} of tokenizer {}.", qorv_core::pyrepr::quote(file.filename().string()),
                                         qorv_core::pyrepr::quote(name_or_path)));
  return ss.str();
}

// A special token is a text or an object holding it under "content".
std::optional<std::string> token_text(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_object())
    if (const auto* c = v.get_object().if_contains("content"); c && c->is_string()) return std::string(c->get_string());
  // Other kinds, such as a number or an object without a "content" text, give no value, and the
  // caller reports the config as malformed.
  return std::nullopt;
}

[[noreturn]] void malformed(const std::string& name_or_path, std::string_view what) {
  throw TokenizerError(fmt::format("Malformed tokenizer config of {}: {}.", qorv_core::pyrepr::quote(name_or_path), what));
}

// strftime_now(format): the local time in the given strftime format.
jinja::Value strftime_now_function() {
  return jinja::Value::function("strftime_now", [](jinja::CallArgs& a) -> jinja::Value {
    if (a.args.size() != 1 || !a.args[0].is_string()) throw jinja::TemplateRuntimeError("strftime_now() takes one format text");
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the local tm instead of the static storage that localtime shares between threads.
    localtime_r(&now, &local);
    char buffer[256];
    // strftime returns 0 when the result and its terminator don't fit into the buffer, and the
    // template then gets an empty text.
    const std::size_t n = std::strftime(buffer, sizeof buffer, a.args[0].as_string().c_str(), &local);
    return jinja::Value(std::string(buffer, n));
  });
}

}  // namespace

// An existing local folder takes precedence over a hub name spelled the same way. Only a name that
// isn't a folder and has the form of a repository id goes to the hub.
std::shared_ptr<const ChatTokenizer> ChatTokenizer::from_pretrained(const std::string& name_or_path) {
  std::error_code ec;
  fs::path dir(name_or_path);
  // The error_code overload makes a failed lookup count as "not a folder" instead of throwing.
  if (name_or_path.empty() || !fs::is_directory(dir, ec)) {
    const std::string local = "the local folder " + qorv_core::pyrepr::quote(fs::absolute(dir, ec).string());
    if (!model_hub::is_repo_id(name_or_path))
      throw TokenizerLoadError(fmt::format("{} is neither a local tokenizer folder nor a model-hub name. Looked in: {}.",
                                           qorv_core::pyrepr::quote(name_or_path), local));
    const std::string_view files[] = {kConfigFile, kTemplateFile};
    dir = model_hub::snapshot_with(name_or_path, files, local);
  }
  const bool has_config = fs::is_regular_file(dir / kConfigFile, ec);
  const bool has_template = fs::is_regular_file(dir / kTemplateFile, ec);
  if (!has_config && !has_template)
    throw TokenizerLoadError(fmt::format("The folder {} holds neither {} nor {}.", qorv_core::pyrepr::quote(dir.string()),
                                         kConfigFile, kTemplateFile));

  auto tok = std::make_shared<ChatTokenizer>();
  tok->name_or_path_ = name_or_path;
  if (has_config) {
    json::value config;
    try {
      config = json::parse(read_text(dir / kConfigFile, name_or_path));
    } catch (const TokenizerLoadError&) {
      // A read failure keeps its own type and message; without this handler the next one would
      // report it as malformed JSON.
      throw;
    } catch (const std::exception& e) {
      malformed(name_or_path, e.what());
    }
    if (!config.is_object()) malformed(name_or_path, "not a JSON object");
    const json::object& obj = config.get_object();
    for (std::string_view name : kSpecialTokenNames) {
      // Absent and null tokens are skipped, so they don't become template variables.
      if (const auto* v = obj.if_contains(name); v && !v->is_null()) {
        auto text = token_text(*v);
        if (!text) malformed(name_or_path, fmt::format("{} is neither a text nor a token object", name));
        // Only the text is kept: both "BOS" and an object with "content" set to "BOS" are stored
        // as "BOS".
        tok->special_tokens_[name] = *text;
      }
    }
    if (const auto* extra = obj.if_contains("additional_special_tokens"); extra && !extra->is_null()) {
      if (!extra->is_array()) malformed(name_or_path, "additional_special_tokens is not a list");
      // One bad entry rejects the whole config, so the stored list has as many entries as the one
      // in the file.
      json::array texts;
      for (const auto& v : extra->get_array()) {
        auto text = token_text(v);
        if (!text) malformed(name_or_path, "an additional special token is neither a text nor a token object");
        texts.emplace_back(*text);
      }
      tok->special_tokens_["additional_special_tokens"] = std::move(texts);
    }
    // A single text becomes the template named "default". A list stores each entry under its own
    // name, and a later entry replaces an earlier one of the same name.
    if (const auto* t = obj.if_contains("chat_template"); t && !t->is_null()) {
      if (t->is_string()) {
        tok->chat_templates_["default"] = std::string(t->get_string());
      } else if (t->is_array()) {
        for (const auto& entry : t->get_array()) {
          const auto* e = entry.if_object();
          const auto* name = e ? e->if_contains("name") : nullptr;
          const auto* text = e ? e->if_contains("template") : nullptr;
          if (!name || !text || !name->is_string() || !text->is_string())
            malformed(name_or_path, "a named chat template needs a \"name\" and a \"template\" text");
          tok->chat_templates_[std::string(name->get_string())] = std::string(text->get_string());
        }
      } else {
        malformed(name_or_path, "chat_template is neither a text nor a list of named templates");
      }
    }
  }
  // Read after the config, so the separate file replaces a "default" template from there.
  // Templates with other names are kept.
  if (has_template) tok->chat_templates_["default"] = read_text(dir / kTemplateFile, name_or_path);
  // Without a "default" entry chat_template_ stays unset, even if there is just one named
  // template.
  if (auto it = tok->chat_templates_.find("default"); it != tok->chat_templates_.end()) tok->chat_template_ = it->second;
  return tok;
}

// Renders the default template. The two errors tell a tokenizer that has only templates under
// other names, which are listed, from one that has none.
std::string ChatTokenizer::apply_chat_template(const json::array& conversation) const {
  if (!chat_template_) {
    if (!chat_templates_.empty()) {
      std::vector<std::string> names;
      for (const auto& [name, text] : chat_templates_) names.push_back(name);
      throw TokenizerError(fmt::format(
          "The tokenizer has several chat templates and none named 'default'; available templates: {}.",
          qorv_core::pyrepr::text_list_repr(names)));
    }
    throw TokenizerError("The tokenizer has no chat template.");
  }
  // Built on the first call and shared by later calls of all tokenizers, so nothing specific to
  // one tokenizer may go in here.
  static const jinja::Environment env = [] {
    jinja::Environment e = jinja::chat_template_environment();
    // The globals are copied before strftime_now is added, so the map the environment came with
    // isn't changed.
    auto globals = std::make_shared<jinja::GlobalMap>(*e.globals());
    (*globals)["strftime_now"] = strftime_now_function();
    e.set_globals(std::move(globals));
    return e;
  }();
  // Starts from a copy of the special tokens, which leaves the member untouched in this const
  // method.
  json::object context = special_tokens_;
  context["messages"] = conversation;
  // Null rather than absent: the names are defined, and a template testing them with "if tools"
  // takes the false branch.
  context["tools"] = nullptr;
  context["documents"] = nullptr;
  context["add_generation_prompt"] = false;
  return env.from_string(*chat_template_).render(context);
}

}  // namespace qorv_zavodizod::prompt_formatter
