/*
 * Checks the tables of model identifiers, in which plain members read silently and deprecated ones
 * log a warning when read. Converting a deprecated member to a string view or calling get() counts
 * as a read; raw_value() gives the same text without a warning. Names that have already warned are
 * remembered in state shared by the whole process, so the fixture resets it around each test and
 * captures the log in between. Tests therefore count warnings per logger after a known number of
 * reads.
 */
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/model.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod::model;
using qorv_core::LogLevel;
using qorv_core::testing::LogCapture;

class ModelTables : public ::testing::Test {
 protected:
  // A name read by an earlier test would otherwise stay silent here and its expected warning would
  // be missing. The reset in TearDown does the same for whatever runs next.
  void SetUp() override { Deprecated::reset_warnings(); }
  void TearDown() override { Deprecated::reset_warnings(); }

  // Filters by logger as well as level, so a warning sent to the wrong logger is not counted.
  std::vector<std::string> warnings(std::string_view logger) const {
    return capture_.messages(logger, LogLevel::warning);
  }
  std::vector<std::string> all_messages() const { return capture_.messages(); }

  LogCapture capture_;
};

TEST_F(ModelTables, DeprecatedMemberWarnsOncePerNameUntilReset) {
  constexpr std::string_view kLogger = "qorv_zavodizod.model.lm.anthropic_lm";
  // The conversion to string_view is itself the read that triggers the warning.
  const std::string_view first = AnthropicLM::CLAUDE_OPUS_4_1;
  const std::string_view second = AnthropicLM{}.CLAUDE_OPUS_4_1;  // read on an instance
  EXPECT_EQ(first, "claude-opus-4-1");
  EXPECT_EQ(second, "claude-opus-4-1");
  // Reads through the class and through an instance share one name, so two reads give one line.
  EXPECT_EQ(warnings(kLogger), (std::vector<std::string>{
                                   "Model constant 'AnthropicLM.CLAUDE_OPUS_4_1' (claude-opus-4-1) is deprecated. "
                                   "Retired August 01, 2026."}));

  // Forgets the names that have warned but leaves the captured log alone, so the first line is
  // still counted below.
  Deprecated::reset_warnings();
  EXPECT_EQ(AnthropicLM::CLAUDE_OPUS_4_1.get(), "claude-opus-4-1");
  EXPECT_EQ(AnthropicLM::CLAUDE_OPUS_4.get(), "claude-opus-4-0");
  EXPECT_EQ(AnthropicLM::CLAUDE_OPUS_4.get(), "claude-opus-4-0");
  const auto after = warnings(kLogger);
  // One line from before the reset, one for the first member warning again, and one for
  // CLAUDE_OPUS_4, whose second read is silent: 1 + 1 + 1 = 3.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1], after[0]);
  EXPECT_EQ(after[2],
            "Model constant 'AnthropicLM.CLAUDE_OPUS_4' (claude-opus-4-0) is deprecated. Retired June 15, 2026.");
}

TEST_F(ModelTables, PlainMembersNeverLog) {
  // Filling the array reads each member, so any that had become deprecated would leave a line in
  // the log.
  const std::string_view plain[] = {OpenAILM::GPT_5_6,      GoogleLM::GEMINI_3_1_PRO,      JinaEM::JINA_EMBEDDINGS_V4,
                                    JinaEM::JINA_CODE_EMBEDDINGS_1_5B, CohereEM::EMBED_V4_0, TwelveLabsEM::MARENGO_3_0,
                                    VoyageEM::VOYAGE_FINANCE_2,        VoyageEM::VOYAGE_LAW_2};
  EXPECT_EQ(plain[1], "gemini-3.1-pro-preview");
  EXPECT_EQ(plain[5], "marengo3.0");
  EXPECT_TRUE(all_messages().empty());
}

TEST_F(ModelTables, SupersededMembersWarnUnderTheirOwnNames) {
  struct Case {
    // A reference, so that get() works on the table's own member and not on a copy.
    const Deprecated& member;
    std::string_view logger;
    std::string_view expected_warning;
  };
  // The first two rows have the same identifier but different names, and both must warn. This
  // shows that warnings are remembered by name and not by identifier.
  const Case cases[] = {
      {GoogleEM::GEMINI_EMBEDDING_2, "qorv_zavodizod.model.em.google_em",
       "Model constant 'GoogleEM.GEMINI_EMBEDDING_2' (gemini-embedding-2-preview) is deprecated. "
       "Superseded by gemini-embedding-001."},
      {GoogleEM::GEMINI_EMBEDDING_2_PREVIEW, "qorv_zavodizod.model.em.google_em",
       "Model constant 'GoogleEM.GEMINI_EMBEDDING_2_PREVIEW' (gemini-embedding-2-preview) is deprecated. "
       "Superseded by gemini-embedding-001."},
      {JinaEM::JINA_EMBEDDINGS_V2_BASE_CODE, "qorv_zavodizod.model.em.jina_em",
       "Model constant 'JinaEM.JINA_EMBEDDINGS_V2_BASE_CODE' (jina-embeddings-v2-base-code) is deprecated. "
       "Superseded by jina-embeddings-v5-text-small."},
      {VoyageEM::VOYAGE_CODE_2, "qorv_zavodizod.model.em.voyage_em",
       "Model constant 'VoyageEM.VOYAGE_CODE_2' (voyage-code-2) is deprecated. Superseded by voyage-code-3."},
      {XAILM::GROK_4_0709, "qorv_zavodizod.model.lm.xai_lm",
       "Model constant 'XAILM.GROK_4_0709' (grok-4-0709) is deprecated. Superseded by grok-4.5 / grok-4.6."},
      {XAILM::GROK_4_FAST_REASONING, "qorv_zavodizod.model.lm.xai_lm",
       "Model constant 'XAILM.GROK_4_FAST_REASONING' (grok-4-fast-reasoning) is deprecated. "
       "Superseded by grok-4.5 / grok-4.6."},
      {GoogleLM::GEMINI_3_FLASH, "qorv_zavodizod.model.lm.google_lm",
       "Model constant 'GoogleLM.GEMINI_3_FLASH' (gemini-3-flash-preview) is deprecated. "
       "Superseded by gemini-3.5-flash."},
      {OpenAIEM::TEXT_EMBEDDING_ADA_002, "qorv_zavodizod.model.em.openai_em",
       "Model constant 'OpenAIEM.TEXT_EMBEDDING_ADA_002' (text-embedding-ada-002) is deprecated. "
       "Superseded by text-embedding-3-small."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_warning);
    // Drops only the captured lines. The remembered names stay, which does no harm because each
    // row uses another name.
    capture_.clear();
    // Two reads in a row, of which only the first may warn. raw_value() adds nothing to the log,
    // so the comparison below finds exactly one line.
    EXPECT_EQ(c.member.get(), c.member.raw_value());
    EXPECT_EQ(c.member.get(), c.member.raw_value());
    EXPECT_EQ(warnings(c.logger), std::vector<std::string>{std::string(c.expected_warning)});
  }
}

TEST_F(ModelTables, IdentifiersThatDoNotFollowTheMemberName) {
  // Deprecated members are read through raw_value() because the test ends by requiring an empty
  // log; the plain ones convert directly.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {AnthropicLM::CLAUDE_OPUS_4.raw_value(), "claude-opus-4-0"},
      {AnthropicLM::CLAUDE_SONNET_4.raw_value(), "claude-sonnet-4-0"},
      {OpenAILM::GPT_5_3_CHAT, "gpt-5.3-chat-latest"},
      {OpenAILM::GPT_5_CHAT, "gpt-5-chat-latest"},
      {XAILM::GROK_4_20_MULTI_AGENT, "grok-4.20-multi-agent-0309"},
      {XAILM::GROK_4_20_REASONING, "grok-4.20-0309-reasoning"},
      {XAILM::GROK_IMAGINE_IMAGE_PRO_IMAGE.raw_value(), "grok-imagine-image-pro"},
      {SeaLionLM::QWEN_SEA_LION_V4_5_27B_IT, "aisingapore/Qwen-SEA-LION-v4.5-27B-IT"},
      {GoogleEM::GEMINI_EMBEDDING_2.raw_value(), "gemini-embedding-2-preview"},
      {TwelveLabsEM::MARENGO_3_0, "marengo3.0"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
  EXPECT_TRUE(all_messages().empty());
}

TEST_F(ModelTables, MarkerFactoriesAndUnboundMarker) {
  // Both factories word the reason alike for the same replacement, so a reader of the log cannot
  // tell them apart.
  EXPECT_EQ(Deprecated::superseded("m", "n").reason(), Deprecated::preview("m", "n").reason());
  // The day is padded to two digits: 5 becomes "05".
  EXPECT_EQ(Deprecated::retired("m", std::chrono::year{2027} / std::chrono::March / 5).reason(),
            "Retired March 05, 2027.");
  // The constructor takes the reason as given, without adding any wording.
  EXPECT_EQ(Deprecated("m", "Gone.").reason(), "Gone.");

  // An unbound marker warns with an empty name on every read and is never remembered.
  const Deprecated unbound = Deprecated::superseded("old-model", "new-model");
  EXPECT_EQ(unbound.name(), "");
  EXPECT_EQ(unbound.get(), "old-model");
  EXPECT_EQ(unbound.get(), "old-model");
  const auto lines = capture_.messages({}, LogLevel::warning);
  // Two reads give two lines, where a member with a name would give one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Model constant '' (old-model) is deprecated. Superseded by new-model.");
}

TEST_F(ModelTables, ConcurrentFirstReadsKeepTheSetIntact) {
  std::vector<std::thread> threads;
  // Eight threads each read two members 200 times, so first reads of different names can meet in
  // the shared record.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < 200; ++j) {
        EXPECT_EQ(JinaEM::JINA_CLIP_V1.get(), "jina-clip-v1");
        EXPECT_EQ(VoyageEM::VOYAGE_CONTEXT_3.get(), "voyage-context-3");
      }
    });
  // All threads must be finished before the log is counted, or late warnings could be missed.
  for (auto& t : threads) t.join();
  // A racing first read may warn twice; never more than once per thread.
  const auto n = warnings("qorv_zavodizod.model.em.jina_em").size();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 8u);
}

}  // namespace

}  // namespace QORV_UNITY_ID
