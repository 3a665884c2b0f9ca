// Chat-template formatters over the fixture tokenizer folders in tests/data/tokenizers.
// Expected texts were produced with the reference engine under the same settings (trim_blocks,
// lstrip_blocks, special tokens, add_generation_prompt false).
#include <filesystem>

#include <gtest/gtest.h>

#include "jinja/jinja.hpp"
#include "qorv_core/testing.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/prompt_formatter.hpp"
#include "qorv_zavodizod/schema/attachment.hpp"
#include "support/env_guard.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace pf = qorv_zavodizod::prompt_formatter;
namespace schema = qorv_zavodizod::schema;
using qorv_zavodizod::exceptions::ZavodizodOSError;
using schema::Message;
using schema::MessageContent;

namespace {

const std::string kTokenizers = std::string(QORV_SOURCE_DIR) + "/tests/data/tokenizers";
const std::string kLlamaDir = kTokenizers + "/meta-llama/Meta-Llama-3.1-8B-Instruct";

const std::vector<Message> kConversation{
    Message::system("Be brief."),
    Message::user(std::vector<MessageContent>{std::string("Hello"), std::string("how are you?")}),
    Message::assistant("Fine."),
    Message::user(MessageContent(schema::Attachment::from_bytes("abc", "a.txt"))),
};

TEST(ChatTemplate, FixtureFolderRendersItsTemplate) {
  ASSERT_TRUE(std::filesystem::is_directory(kLlamaDir)) << "missing fixture " << kLlamaDir;
  pf::HuggingFacePromptFormatter formatter(kLlamaDir, "---");
  ASSERT_TRUE(formatter.tokenizer);
  EXPECT_EQ(formatter.tokenizer->special_tokens_map().at("eos_token"), "<|eot_id|>");
  EXPECT_EQ(formatter.format(kConversation),
            "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|>"
            "<|start_header_id|>user<|end_header_id|>\n\nHello---how are you?<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\nFine.<|eot_id|>"
            "<|start_header_id|>user<|end_header_id|>\n\n<|eot_id|>");
  // Without a system message the template's own branch runs; an unset variable keeps its default.
  EXPECT_EQ(formatter.format({kConversation[1], kConversation[2]}),
            "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nKnowledge cutoff: none<|eot_id|>"
            "<|start_header_id|>user<|end_header_id|>\n\nHello---how are you?<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\nFine.<|eot_id|>");
}

TEST(ChatTemplate, StandaloneTemplateFileWinsAndSeesTheDefaults) {
  pf::HuggingFacePromptFormatter formatter(kTokenizers + "/template_file");
  EXPECT_EQ(formatter.format({kConversation[0], kConversation[1]}),
            "<system>Be brief.</system>\n<user>Hello\nhow are you?</user>\n<eos>|tools=None|gen=False|False");
  EXPECT_EQ(formatter.format({}), "<eos>|tools=None|gen=False|False");
}

TEST(ChatTemplate, TemplateFailuresPassAsTheEngineRaisesThem) {
  pf::HuggingFacePromptFormatter formatter(kTokenizers + "/mistralai/Mistral-7B-Instruct-v0.3");
  EXPECT_EQ(formatter.format({kConversation[1], kConversation[2]}), "<s>[INST] Hello\nhow are you? [/INST]\n Fine.</s>\n");
  EXPECT_EQ(formatter.format({}), "<s>");
  try {
    formatter.format(kConversation);
    FAIL() << "rendered a system message";
  } catch (const qorv_zavodizod::jinja::TemplateRaisedError& e) {
    EXPECT_NE(std::string(e.what()).find("System messages are not supported by this template."), std::string::npos);
  }

  EXPECT_THROW(pf::HuggingFacePromptFormatter(kTokenizers + "/named_without_default").format({}), pf::TokenizerError);
  EXPECT_THROW(pf::HuggingFacePromptFormatter(kTokenizers + "/no_template").format({}), pf::TokenizerError);
  // A malformed config is no load failure of the operating-system kind.
  EXPECT_THROW(pf::HuggingFacePromptFormatter(kTokenizers + "/malformed_config"), pf::TokenizerError);
}

// Runs a test body with the fixture root as the working directory, so that the organisation
// prefixes of the Llama and Mistral formatters resolve to fixture folders.
class InFixtureRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(kTokenizers);
  }
  void TearDown() override { std::filesystem::current_path(previous_); }
  std::filesystem::path previous_;
  // Names that are no fixture folder stop at an empty model-hub cache: nothing is downloaded.
  qorv_test::EnvGuard env_{"HF_HUB_OFFLINE", "1"};
  qorv_test::EnvGuard cache_{"HF_HUB_CACHE", kTokenizers + "/no-hub-cache"};
};

TEST_F(InFixtureRoot, LlamaAndMistralPrefixTheirOrganisation) {
  pf::LlamaPromptFormatter llama;
  EXPECT_EQ(llama.tokenizer->name_or_path(), "meta-llama/Meta-Llama-3.1-8B-Instruct");
  EXPECT_EQ(llama.format({Message::system("S")}).substr(0, 17), "<|begin_of_text|>");
  pf::MistralPromptFormatter mistral("Mistral-7B-Instruct-v0.3", " ");
  EXPECT_EQ(mistral.tokenizer->name_or_path(), "mistralai/Mistral-7B-Instruct-v0.3");
  EXPECT_EQ(mistral.content_separator, " ");
}

std::string expected_load_message(const std::string& path) {
  return "Failed to load tokenizer because either the provided model name or path is incorrect\n"
         "or you have no access to the model's repository. Please make sure that:\n"
         "1. The model name or path is either a valid model name or a local folder.\n"
         "2. You have access to the model's repository (https://huggingface.co/" +
         path +
         ") (Only for gated models).\n"
         "3. You have logged in to HuggingFace in your system. This can be done as follows:\n"
         "   3.1. Install the HuggingFace Hub client: ```pip install -U huggingface_hub```\n"
         "   3.2. Login to HuggingFace: ```huggingface-cli login```\n"
         "   3.3. Enter your HuggingFace token.";
}

TEST_F(InFixtureRoot, UnresolvableNamesFailWithTheLoadMessage) {
  struct Case {
    std::function<void()> build;
    std::string path;
  };
  const Case cases[] = {
      {[] { pf::HuggingFacePromptFormatter f("some-org/unknown-model"); }, "some-org/unknown-model"},
      {[] { pf::HuggingFacePromptFormatter f("empty_folder"); }, "empty_folder"},
      {[] { pf::LlamaPromptFormatter f("meta-llama/Meta-Llama-3.1-8B-Instruct"); },
       "meta-llama/meta-llama/Meta-Llama-3.1-8B-Instruct"},
      {[] { pf::MistralPromptFormatter f("Mistral-Nope"); }, "mistralai/Mistral-Nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      c.build();
      ADD_FAILURE() << "loaded";
    } catch (const ZavodizodOSError& e) {
      EXPECT_EQ(e.code(), "QORV-INF-OS");
      EXPECT_EQ(e.message(), expected_load_message(c.path));
      ASSERT_TRUE(e.cause() != nullptr);
      EXPECT_THROW(std::rethrow_exception(e.cause()), pf::TokenizerLoadError);
      EXPECT_EQ(e.debug_info().find("error_type")->as_string(), "TokenizerLoadError");
      EXPECT_TRUE(dynamic_cast<const qorv_core::OSErrorKind*>(&e) != nullptr);
    }
  }
}

TEST(ChatTemplate, MissingTokenizerPackageIsReportedByTheOptionalPackageCheck) {
  qorv_core::testing::OptionalPackageOverride off(std::string(pf::TOKENIZER_PACKAGE), false);
  try {
    pf::HuggingFacePromptFormatter f(kLlamaDir);
    FAIL() << "loaded without the package";
  } catch (const qorv_core::OptionalPackageError& e) {
    EXPECT_NE(std::string(e.what()).find("huggingface"), std::string::npos);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
