// Every recorded real Converse and ConverseStream exchange replayed through the invoker.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "fake_bedrock.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/events.hpp"
#include "support/recorded_replay.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace bedrock_fake;
namespace ex = qorv_zavodizod::exceptions;

// "/model/<id>/<operation>" to the model id.
std::string model_of(std::string_view path) {
  // The path must begin with "/model/", since the prefix is dropped without a check.
  path.remove_prefix(std::string_view("/model/").size());
  // Decoding comes after the cut, so an encoded slash (%2F) inside the id does not end it early.
  // "/model/a%3A0/converse" is cut to "a%3A0" and then decoded to "a:0".
  return percent_decoded(path.substr(0, path.find('/')));
}

// What one recorded reply holds, filled from its JSON without the invoker, so that check()
// compares two separate readings.
struct Expected {
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, json::value>> tool_calls;  // id, arguments
  std::string stop_reason;
  std::int64_t uncached = 0, output = 0;
};

// With citations in a reply, texts next to each other read as one (a cited passage and the text
// around it); a tool call between them keeps them apart. `texts` is in reply order, with an empty
// entry where a tool call stood.
std::vector<std::string> answer_texts(const std::vector<std::string>& texts, bool cited) {
  // With `cited`, {"a", "b", "", "c"} gives {"ab", "c"}; without it, {"a", "b", "c"}. The empty
  // entry itself never reaches the result.
  std::vector<std::string> out;
  bool joining = false;
  for (const auto& text : texts) {
    // Callers must not pass an empty text block on as an entry, because it would read as a tool
    // call here and split a joined text.
    if (text.empty()) {
      joining = false;
    } else if (cited && joining) {
      // `joining` is true only after a push_back, so there is a last entry to extend.
      out.back() += text;
    } else {
      out.push_back(text);
      joining = true;
    }
  }
  return out;
}

// A failed ASSERT leaves only this function; the caller carries on after it.
void check(const zs::LMOutput& out, const Expected& want) {
  EXPECT_EQ(out.texts(), want.texts);
  const auto calls = out.tool_calls();
  // The loop indexes both lists by the same position, so the sizes have to agree first.
  ASSERT_EQ(calls.size(), want.tool_calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].id, want.tool_calls[i].first);
    // Compared as JSON values, so the order of the keys in the arguments does not matter.
    EXPECT_EQ(json::value(calls[i].args.to_json()), want.tool_calls[i].second);
  }
  EXPECT_EQ(out.finish_details.find("stopReason")->as_string(), want.stop_reason);
  ASSERT_TRUE(out.token_usage);
  EXPECT_EQ(out.token_usage->input_token_details->uncached_tokens, want.uncached);
  EXPECT_EQ(out.token_usage->output_tokens, want.output);
}

// Each recorded exchange is replayed through an invoker for its own model. A status other than 200
// must surface as an invoker error; a 200 reply is read again from its JSON and compared.
TEST(BedrockRecorded, EveryConverseReplyParsesIntoWhatItHolds) {
  int replies = 0, errors = 0;
  qorv_test::replay_recorded(
      {"bedrock_converse", "/converse"},
      [](const qorv_test::RecordedCall& call) {
        return make_invoker(call.server, {}, model_of(call.exchange.path));
      },
      [&](const qorv_test::RecordedCall& call, const qorv_test::RecordedResult& result) {
        for (const auto& r : call.server.requests()) EXPECT_EQ(signature_problem(r), "");
        if (call.exchange.status != 200) {
          ++errors;
          // ASSERT returns from this callback only, so the other exchanges are still replayed.
          ASSERT_TRUE(result.error);
          try {
            // Rethrown to test its type: BaseInvokerError and whatever derives from it pass,
            // anything else is a failure.
            std::rethrow_exception(result.error);
          } catch (const ex::BaseInvokerError&) {
          } catch (...) {
            ADD_FAILURE() << qorv_test::describe_error(result.error);
          }
          return;
        }
        ++replies;
        ASSERT_FALSE(result.error) << qorv_test::describe_error(result.error);
        const json::value reply = json::parse(call.exchange.body);
        Expected want;
        std::vector<std::string> texts;
        bool cited = false;
        for (const auto& item : reply.at("output").at("message").at("content").as_array()) {
          const auto& o = item.as_object();
          // Empty text blocks are left out, since an empty entry stands for a tool call in
          // answer_texts.
          if (const auto* t = o.if_contains("text"); t && !t->as_string().empty()) texts.emplace_back(t->as_string());
          if (const auto* c = o.if_contains("citationsContent")) {
            std::string text;
            // The pieces of one cited block form a single text. A block without text adds no
            // entry, but its citations still count below.
            if (const auto* pieces = c->as_object().if_contains("content"); pieces && pieces->is_array())
              for (const auto& piece : pieces->as_array())
                if (const auto* t = piece.as_object().if_contains("text"); t && t->is_string()) text += t->as_string();
            if (!text.empty()) texts.push_back(std::move(text));
            // One citation anywhere marks the whole reply, including the texts that came before
            // it.
            if (const auto* list = c->as_object().if_contains("citations"); list && list->is_array())
              cited = cited || !list->as_array().empty();
          }
          if (const auto* u = o.if_contains("toolUse")) {
            want.tool_calls.emplace_back(std::string(u->at("toolUseId").as_string()), u->at("input"));
            texts.emplace_back();
          }
        }
        // Joined only after the loop, when it is known whether any block carried a citation.
        want.texts = answer_texts(texts, cited);
        want.stop_reason = reply.at("stopReason").as_string();
        want.uncached = reply.at("usage").at("inputTokens").to_number<std::int64_t>();
        want.output = reply.at("usage").at("outputTokens").to_number<std::int64_t>();
        check(*result.output, want);
      });
  // Without these counts a missing or shrunken set of recordings would pass with nothing compared.
  EXPECT_GT(replies, 100);
  EXPECT_GT(errors, 0);
}

TEST(BedrockRecorded, EveryConverseStreamParsesIntoWhatItHolds) {
  const auto exchanges = qorv_test::load_recorded("bedrock_converse_stream");
  // An empty list would skip the loop and pass.
  ASSERT_FALSE(exchanges.empty());
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.source);
    qorv_test::FakeServer server;
    // Without a '?' find gives npos, and substr then keeps the whole path.
    const std::string path = e.path.substr(0, e.path.find('?'));
    Reply reply = e.status == 200 ? event_stream({e.body}, 11) : Reply::replay(e);
    server.route("POST", path, signed_only(reply));
    auto invoker = make_invoker(server, {}, model_of(path));
    qorv_test::EventCollector events;
    lm::InvokeArgs args;
    args.event_emitter = events.emitter;
    std::optional<zs::LMOutput> out;
    // `out` is filled inside the lambda, so it stays empty when the invoker throws; it is read
    // only after the error is known to be "no error".
    const std::string error =
        error_chain([&] { out = qorv_test::run_task([&] { return invoker->invoke(std::string("Hi"), args); }); });
    if (e.status != 200) {
      EXPECT_NE(error, "no error");
      continue;
    }
    ASSERT_EQ(error, "no error");

    // What the frames hold, read independently of the invoker.
    aws::EventStreamDecoder decoder;
    decoder.feed(e.body);
    Expected want;
    // `text` and `input` gather the deltas of the block now open and are emptied between blocks,
    // which relies on blocks not overlapping.
    std::string text, input, id;
    std::vector<std::string> texts;
    bool tool_open = false, cited = false;
    while (auto m = decoder.next()) {
      const json::value body = json::parse(m->payload);
      const std::string_view type = m->text(":event-type");
      if (type == "contentBlockStart") {
        if (const auto* u = body.at("start").as_object().if_contains("toolUse")) {
          tool_open = true;
          id = u->at("toolUseId").as_string();
          input.clear();
        }
      } else if (type == "contentBlockDelta") {
        const auto& delta = body.at("delta").as_object();
        if (const auto* t = delta.if_contains("text")) text += t->as_string();
        if (const auto* u = delta.if_contains("toolUse")) input += u->at("input").as_string();
        cited = cited || delta.contains("citation");
      } else if (type == "contentBlockStop") {
        // exchange hands over the text and leaves an empty string for the next block.
        if (!text.empty()) texts.push_back(std::exchange(text, ""));
        if (tool_open) {
          // A tool called without arguments may stream no input, and parsing an empty string would
          // throw, so an empty object stands in.
          want.tool_calls.emplace_back(id, input.empty() ? json::object{} : json::parse(input));
          texts.emplace_back();
        }
        tool_open = false;
      } else if (type == "messageStop") {
        want.stop_reason = body.at("stopReason").as_string();
      } else if (type == "metadata") {
        want.uncached = body.at("usage").at("inputTokens").to_number<std::int64_t>();
        want.output = body.at("usage").at("outputTokens").to_number<std::int64_t>();
      }
    }
    want.texts = answer_texts(texts, cited);
    check(*out, want);
    // The "response" events carry the answer text alone, so they must add up to all texts in
    // order, with nothing where a tool call stood.
    std::string streamed;
    for (const auto& t : want.texts) streamed += t;
    EXPECT_EQ(events.text("response"), streamed);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
