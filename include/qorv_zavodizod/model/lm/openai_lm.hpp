// Defines OpenAI language model names constants.
// Example: OpenAILM::GPT_5_6 as the model name of a OpenAILMInvoker.
#pragma once

#include <string_view>

namespace qorv_zavodizod::model::lm {

// Collects OpenAI model ids as static compile-time strings, grouped by model family from newer to
// older. Every entry is a plain constant with no deprecation data, which is why the header needs
// only string_view.
struct OpenAILM {
  static constexpr std::string_view kModuleName = "qorv_zavodizod.model.lm.openai_lm";

  // Names are the ids in upper case with "." and "-" both written as "_": "gpt-5.6-sol" becomes
  // GPT_5_6_SOL. The mapping loses information, so take the value from the constant and do not
  // derive it from the name.
  static constexpr std::string_view GPT_5_6_SOL = "gpt-5.6-sol";
  static constexpr std::string_view GPT_5_6_TERRA = "gpt-5.6-terra";
  static constexpr std::string_view GPT_5_6_LUNA = "gpt-5.6-luna";
  static constexpr std::string_view GPT_5_6_CYBER = "gpt-5.6-cyber";
  // The id without a suffix is an entry of its own, separate from the suffixed 5.6 ids around it.
  static constexpr std::string_view GPT_5_6 = "gpt-5.6";
  static constexpr std::string_view GPT_5_5_PRO = "gpt-5.5-pro";
  static constexpr std::string_view GPT_5_5 = "gpt-5.5";
  static constexpr std::string_view GPT_5_4 = "gpt-5.4";
  static constexpr std::string_view GPT_5_4_PRO = "gpt-5.4-pro";
  // The CHAT constants leave out the "-latest" ending of their ids, so GPT_5_3_CHAT yields
  // "gpt-5.3-chat-latest".
  static constexpr std::string_view GPT_5_3_CHAT = "gpt-5.3-chat-latest";
  static constexpr std::string_view GPT_5_3_CODEX = "gpt-5.3-codex";
  static constexpr std::string_view GPT_5_2 = "gpt-5.2";
  static constexpr std::string_view GPT_5_2_PRO = "gpt-5.2-pro";
  static constexpr std::string_view GPT_5_2_CHAT = "gpt-5.2-chat-latest";
  static constexpr std::string_view GPT_5_2_CODEX = "gpt-5.2-codex";
  static constexpr std::string_view GPT_5_1 = "gpt-5.1";
  static constexpr std::string_view GPT_5_1_CHAT = "gpt-5.1-chat-latest";
  static constexpr std::string_view GPT_5_1_CODEX = "gpt-5.1-codex";
  static constexpr std::string_view GPT_5_1_CODEX_MAX = "gpt-5.1-codex-max";
  static constexpr std::string_view GPT_5_1_CODEX_MINI = "gpt-5.1-codex-mini";
  static constexpr std::string_view GPT_5 = "gpt-5";
  static constexpr std::string_view GPT_5_PRO = "gpt-5-pro";
  static constexpr std::string_view GPT_5_MINI = "gpt-5-mini";
  static constexpr std::string_view GPT_5_NANO = "gpt-5-nano";
  static constexpr std::string_view GPT_5_CHAT = "gpt-5-chat-latest";
  static constexpr std::string_view GPT_5_CODEX = "gpt-5-codex";
  static constexpr std::string_view GPT_4_1 = "gpt-4.1";
  static constexpr std::string_view GPT_4_1_MINI = "gpt-4.1-mini";
  static constexpr std::string_view GPT_4_1_NANO = "gpt-4.1-nano";
  static constexpr std::string_view GPT_4O = "gpt-4o";
  static constexpr std::string_view GPT_4O_MINI = "gpt-4o-mini";
  // These names start with the letter O, not a zero; a C++ identifier cannot begin with a digit.
  static constexpr std::string_view O4_MINI = "o4-mini";
  static constexpr std::string_view O4_MINI_DEEP_RESEARCH = "o4-mini-deep-research";
  static constexpr std::string_view O3 = "o3";
  static constexpr std::string_view O3_PRO = "o3-pro";
  static constexpr std::string_view O3_MINI = "o3-mini";
  static constexpr std::string_view O3_DEEP_RESEARCH = "o3-deep-research";
  static constexpr std::string_view O1 = "o1";
  static constexpr std::string_view O1_PRO = "o1-pro";
  static constexpr std::string_view O1_MINI = "o1-mini";
};

}  // namespace qorv_zavodizod::model::lm
