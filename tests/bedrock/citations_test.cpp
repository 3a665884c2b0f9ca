// Citations of a document in Converse and ConverseStream replies, in the shapes the service sends:
// a `citationsContent` block between text blocks, and `citation` deltas after the cited text.
#include <algorithm>

#include <gtest/gtest.h>

#include "fake_bedrock.hpp"
#include "support/events.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace bedrock_fake;
using qorv_test::run_task;

// Plain calls and streaming calls use different paths. Each test routes just one of them, so a
// call that took the wrong one would not get its reply.
const std::string kConverse = std::string(kModelPath) + "/converse";
const std::string kStream = std::string(kModelPath) + "/converse-stream";

// The two citations differ in their kind of location, page here and character range below, because
// the location has to be carried over whole whatever its kind.
const json::value kTitleCitation = {{"title", "dummy"},
                                    {"sourceContent", json::array{{{"text", "Dummy PDF file"}}}},
                                    {"location", {{"documentPage", {{"documentIndex", 0}, {"start", 1}, {"end", 2}}}}}};
// The source says "their manager" while the answer says "your manager". The difference shows
// whether a citation's content was taken from the source or from the answer.
const json::value kPolicyCitation = {
    {"title", "handbook"},
    {"sourceContent", json::array{{{"text", "Employees should consult with their manager for details on leave."}}}},
    {"location", {{"documentChar", {{"documentIndex", 0}, {"start", 412}, {"end", 478}}}}}};

// One reply, used for both the plain and the streamed form. A null citation marks plain text. Each
// case needs exactly one cited block, as `expect_cited` looks for one and expects one citation.
// `answer` is the texts of all blocks joined with nothing between them.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, json::value>> blocks;  // text, and the citation of a cited block
  std::string answer;
};

// The second case has no text after the cited passage, so a citation must also be kept when it
// closes the answer.
std::vector<Case> cases() {
  return {
      {"cited passage between texts",
       {{"The title of this document is ", nullptr}, {"\"Dummy PDF file\"", kTitleCitation}, {".", nullptr}},
       "The title of this document is \"Dummy PDF file\"."},
      {"answer ending in a cited passage",
       {{"Employees should ", nullptr}, {"consult with your manager for details.", kPolicyCitation}},
       "Employees should consult with your manager for details."},
  };
}

json::array converse_content(const Case& c) {
  json::array content;
  for (const auto& [text, citation] : c.blocks) {
    if (citation.is_null()) {
      content.push_back({{"text", text}});
    } else {
      // The cited text sits inside the block, next to its citations, not in a `text` field of the
      // content item. A reader that looked only for `text` would leave a gap in the answer.
      content.push_back(
          {{"citationsContent", {{"content", json::array{{{"text", text}}}}, {"citations", json::array{citation}}}}});
    }
  }
  return content;
}

std::vector<std::string> stream_frames(const Case& c) {
  std::vector<std::string> frames{event_frame("messageStart", {{"role", "assistant"}})};
  int index = 0;
  for (const auto& [text, citation] : c.blocks) {
    // The service streams a text in pieces; a cited block's citation follows its text.
    const std::size_t half = text.size() / 2;
    // The split is at half the byte length, so "." has a half of 0 and gives an empty piece
    // followed by ".". An empty delta must therefore do no harm to the joined text.
    for (const std::string& piece : {text.substr(0, half), text.substr(half)})
      frames.push_back(event_frame("contentBlockDelta", {{"contentBlockIndex", index}, {"delta", {{"text", piece}}}}));
    // Sent under the same block index and before the block's stop frame, which is what ties the
    // citation to the text just streamed.
    if (!citation.is_null())
      frames.push_back(event_frame("contentBlockDelta",
                                   {{"contentBlockIndex", index}, {"delta", {{"citation", citation}}}}));
    frames.push_back(event_frame("contentBlockStop", {{"contentBlockIndex", index}}));
    ++index;
  }
  frames.push_back(event_frame("messageStop", {{"stopReason", "end_turn"}}));
  frames.push_back(event_frame("metadata", {{"usage", {{"inputTokens", 1520}, {"outputTokens", 18}, {"totalTokens", 1538}}},
                                            {"metrics", {{"latencyMs", 1843}}}}));
  return frames;
}

void expect_cited(const zs::LMOutput& out, const Case& c) {
  // A single text is expected although the reply has two or three blocks: once a citation is
  // present, the pieces are joined into one answer.
  EXPECT_EQ(out.texts(), std::vector<std::string>{c.answer});
  const auto citations = out.citations();
  ASSERT_EQ(citations.size(), 1u);
  // The result of the search is dereferenced at once, which holds because each case has a cited
  // block.
  const auto& [cited_text, cited] =
      *std::find_if(c.blocks.begin(), c.blocks.end(), [](const auto& block) { return !block.second.is_null(); });
  // The source passage becomes the citation's content, while the words used in the answer are kept
  // as `output_text`. The source is then not repeated in the metadata.
  EXPECT_EQ(citations[0].content, cited.at("sourceContent").at(0).at("text").as_string());
  EXPECT_EQ(citations[0].metadata.at("title"), cited.at("title"));
  EXPECT_EQ(citations[0].metadata.at("location"), cited.at("location"));
  EXPECT_EQ(citations[0].metadata.at("output_text"), json::value(cited_text));
  EXPECT_FALSE(citations[0].metadata.contains("sourceContent"));
  // The answer's text comes first, its citations after it.
  ASSERT_EQ(out.outputs.size(), 2u);
  EXPECT_EQ(out.outputs[0].type, "text");
  EXPECT_EQ(out.outputs[1].type, "citation");
}

TEST(BedrockCitations, ACitedPassageIsReadIntoTheAnswerAndKeptAsACitation) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    qorv_test::FakeServer server;
    server.route("POST", kConverse, signed_only(Reply::json(converse_reply(converse_content(c)))));
    auto invoker = make_invoker(server);
    const zs::LMOutput out = run_task([&] { return invoker->invoke(std::string("What is the title?")); });
    expect_cited(out, c);
  }
}

TEST(BedrockCitations, StreamedCitationDeltasAreKeptAsCitations) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    qorv_test::FakeServer server;
    server.route("POST", kStream, signed_only(event_stream(stream_frames(c), 9)));
    auto invoker = make_invoker(server);
    qorv_test::EventCollector events;
    lm::InvokeArgs args;
    // With an emitter in the arguments the invoker takes the streaming path, the only one routed
    // here.
    args.event_emitter = events.emitter;
    const zs::LMOutput out = run_task([&] { return invoker->invoke(std::string("What is the title?"), args); });
    expect_cited(out, c);
    // The emitted pieces must add up to the full answer, cited passage included.
    EXPECT_EQ(events.text("response"), c.answer);
    // The usage arrives in the metadata frame after `messageStop`, so reading has to go on past
    // the stop.
    EXPECT_EQ(out.token_usage->output_tokens, 18);
  }
}

// Without citations each text block stays a text of its own.
TEST(BedrockCitations, TextsWithoutCitationsStayApart) {
  qorv_test::FakeServer server;
  server.route("POST", kConverse, signed_only(Reply::json(converse_reply(json::array{{{"text", "One."}}, {{"text", "Two."}}}))));
  auto invoker = make_invoker(server);
  const zs::LMOutput out = run_task([&] { return invoker->invoke(std::string("Count.")); });
  // Joining is tied to citations: the same kind of reply without any gives two texts, not
  // "One.Two.".
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"One.", "Two."}));
}

}  // namespace

}  // namespace QORV_UNITY_ID
