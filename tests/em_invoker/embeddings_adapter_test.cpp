/*
 * Checks how an embeddings adapter turns plain strings into invoker content: a string may stay
 * text, become a URL attachment or become a decoded attachment, depending on two flags. The
 * scripted invoker behind it records what each call received, and kinds reduces the latest record
 * to short tags that can be compared. A local server provides one address that answers as an image
 * and leaves another without a route. Query embedding and the pass-through of arguments are
 * checked against the same records.
 */
#include <gtest/gtest.h>

#include "em_invoker/scripted_em_invoker.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/testing.hpp"
#include "qorv_zavodizod/em_invoker/langchain/em_invoker_embeddings.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace em = qorv_zavodizod::em_invoker;
namespace zschema = qorv_zavodizod::schema;
using em::langchain::EMInvokerEmbeddings;
using qorv_test::ScriptedEMInvoker;

// A 1x1 PNG image.
const std::string kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// What the provider received, as "text:<t>", "url:<mime>" or "attachment:<mime>" per item.
std::vector<std::string> kinds(const ScriptedEMInvoker& invoker) {
  std::vector<std::string> out;
  // Looks at the latest call only, so the adapter must have invoked at least once before; back()
  // on an empty list is undefined.
  for (const auto& item : invoker.received.back()) {
    const auto& content = std::get<em::EMContent>(item);
    if (const auto* text = std::get_if<std::string>(&content)) {
      out.push_back("text:" + *text);
      continue;
    }
    const auto& attachment = std::get<zschema::AttachmentPtr>(content);
    // Both kinds of attachment arrive through the same pointer type, so only the dynamic type
    // tells a URL from decoded data.
    const bool url = dynamic_cast<const zschema::attachment::URLAttachment*>(attachment.get()) != nullptr;
    out.push_back((url ? "url:" : "attachment:") + attachment->mime_type);
  }
  return out;
}

class EmbeddingsAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The body is empty, so the expected image/png cannot come from inspecting the content.
    server_.route("*", "/cat.png", qorv_test::Reply::text("", "image/png"));
    invoker_ = std::make_shared<ScriptedEMInvoker>();
  }
  std::string image_url() const { return server_.url("/cat.png"); }
  // The query string carries a marker value that must not turn up in the log.
  std::string missing_url() const { return server_.url("/missing?token=secret-value"); }

  qorv_core::testing::AllowLoopbackUrls loopback_;
  qorv_test::FakeServer server_;
  std::shared_ptr<ScriptedEMInvoker> invoker_;
};

TEST_F(EmbeddingsAdapterTest, FlagsDecideWhatEachTextBecomes) {
  struct Case {
    const char* name;
    bool use_base64, use_url;
    std::vector<std::string> expected;
  };
  // The third text stays text in all four rows, so switching use_base64 on does not by itself make
  // a string an attachment.
  const std::vector<Case> cases = {
      {"neither", false, false, {"text:" + image_url(), "text:" + kPngBase64, "text:aGVsbG8gd29ybGQ="}},
      {"url only", false, true, {"url:image/png", "text:" + kPngBase64, "text:aGVsbG8gd29ybGQ="}},
      {"base64 only", true, false, {"text:" + image_url(), "attachment:image/png", "text:aGVsbG8gd29ybGQ="}},
      {"both", true, true, {"url:image/png", "attachment:image/png", "text:aGVsbG8gd29ybGQ="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The base64 flag comes before the URL flag. Both are bool, so swapping them would compile and
    // quietly test the wrong row.
    EMInvokerEmbeddings adapter(invoker_, c.use_base64, c.use_url);
    const auto vectors = adapter.embed_documents({image_url(), kPngBase64, "aGVsbG8gd29ybGQ="});
    EXPECT_EQ(vectors.size(), 3u);
    EXPECT_EQ(kinds(*invoker_), c.expected);
  }
}

TEST_F(EmbeddingsAdapterTest, AUrlThatCannotBeAttachedStaysTextWithOneInfoLine) {
  // Must exist before the call, since it collects the lines logged while it is alive.
  qorv_core::testing::LogCapture logs;
  EMInvokerEmbeddings adapter(invoker_, true, true);
  qorv_test::run_task([&] { return adapter.aembed_documents({missing_url()}); });
  EXPECT_EQ(kinds(*invoker_), std::vector<std::string>{"text:" + missing_url()});
  const auto lines = logs.messages("EMInvokerEmbeddings", qorv_core::LogLevel::info);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to convert `http://127.0.0.1:")) << lines[0];
  EXPECT_NE(lines[0].find("` to URLAttachment. Convert to plain text. Error: "), std::string::npos) << lines[0];
  // Covers the whole line, so neither the quoted URL nor the error text after it may carry the
  // token.
  EXPECT_EQ(lines[0].find("secret-value"), std::string::npos) << lines[0];
}

TEST_F(EmbeddingsAdapterTest, QueriesAreOneElementListsAndArgumentsPassThrough) {
  EMInvokerEmbeddings adapter(invoker_);
  const em::Vector blocking = adapter.embed_query("abc", {.hyperparameters = em::JsonObject{{"dimensions", 4}}});
  // The scripted invoker answers a text with {length, 1}, so "abc" gives {3, 1}.
  EXPECT_EQ(blocking, (em::Vector{3, 1}));
  // The query went out as a list, and the adapter unwrapped the single vector.
  EXPECT_EQ(invoker_->list_flags.back(), true);
  // The scripted invoker adds "seen" itself; the dimensions entry is what the adapter passed
  // through.
  EXPECT_EQ(invoker_->received_hyperparameters.back(), (em::JsonObject{{"dimensions", 4}, {"seen", true}}));
  const em::Vector async = qorv_test::run_task([&] { return adapter.aembed_query("abcd"); });
  EXPECT_EQ(async, (em::Vector{4, 1}));
  EXPECT_TRUE(adapter.embed_documents({}).empty());
}

}  // namespace

}  // namespace QORV_UNITY_ID
