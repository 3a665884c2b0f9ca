/*
 * Exercises the LangChain adapter entirely in process, with a stub embeddings object in place of a
 * real model. The fixture registers a factory under a class path, so an invoker built from that
 * path creates a stub that the test can inspect. Tests may also hand over a stub directly, and
 * then the factory is never run. Together they cover which constructor arguments the invoker
 * forces, what reaches the object on a call, and which setups or answers are refused.
 */
#include <gtest/gtest.h>

#include "em_providers/kit.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace langchain_em_test {

namespace em = qorv_zavodizod::em_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace json = boost::json;
namespace u = qorv_zavodizod::utils;
using namespace em_providers_kit;

// Records its construction arguments and calls; the vector of a text is [its length].
class StubEmbeddings : public u::Embeddings, public u::LangChainModel {
 public:
  explicit StubEmbeddings(u::AnyMap kwargs) : kwargs(std::move(kwargs)) {}

  qorv_core::Task<std::vector<em::Vector>> aembed_documents(std::vector<std::string> texts, u::EmbedKwargs k) override {
    // Recorded before the answer is built, so a call whose answer is later refused still appears
    // in the list.
    calls.push_back({texts, k.hyperparameters});
    std::vector<em::Vector> out;
    for (const auto& t : texts) out.push_back({static_cast<double>(t.size())});
    // Leaves one vector fewer than texts, to imitate a model that answers short. With a single
    // text the answer becomes empty.
    if (drop_last && !out.empty()) out.pop_back();
    co_return out;
  }
  // The remaining methods return empty results, so a call routed to one of them would fail the
  // vector checks instead of passing by accident.
  qorv_core::Task<em::Vector> aembed_query(std::string, u::EmbedKwargs) override { co_return em::Vector{}; }
  std::vector<em::Vector> embed_documents(std::vector<std::string>, u::EmbedKwargs) override { return {}; }
  em::Vector embed_query(std::string, u::EmbedKwargs) override { return {}; }

  // The invoker reads the model name from these fields, which is why tests choose the stub's
  // constructor arguments with care.
  u::AnyMap fields() const override { return kwargs; }
  std::string class_name() const override { return "StubEmbeddings"; }
  std::string module_name() const override { return "langchain_stub.embeddings"; }

  struct Call {
    std::vector<std::string> texts;
    // Optional, so that a call without hyperparameters can be told apart from one with an empty
    // object.
    std::optional<json::object> hyperparameters;
  };
  u::AnyMap kwargs;
  std::vector<Call> calls;
  bool drop_last = false;
};

class LangChainEMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory captures this fixture, and the registration would outlive it; TearDown must
    // remove it before the pointer dangles.
    u::register_langchain_model("langchain_stub.StubEmbeddings", [this](const u::AnyMap& kwargs) {
      built_ = std::make_shared<StubEmbeddings>(kwargs);
      return built_;
    });
  }
  void TearDown() override { u::unregister_langchain_model("langchain_stub.StubEmbeddings"); }

  // Holds the last stub the factory made. Null means that nothing was loaded, which several tests
  // rely on.
  std::shared_ptr<StubEmbeddings> built_;
};

TEST_F(LangChainEMTest, LoadedClassGetsTheInvokersTimeoutAndNoRetries) {
  em::LangChainEMInvoker::Options o;
  o.model_class_path = "langchain_stub.StubEmbeddings";
  o.model_name = "text-embedding-3-small";
  // The first two values are there to be overridden: the stub must receive 30.0 and 0, so that
  // timeouts and retries are governed by the invoker alone. `dimensions` passes through.
  o.model_kwargs = u::AnyMap{{"timeout", 5}, {"max_retries", 3}, {"dimensions", 8}};
  auto invoker = em::LangChainEMInvoker::create(o);
  ASSERT_TRUE(built_);
  EXPECT_EQ(built_->kwargs.at("model"), u::Value("text-embedding-3-small"));
  EXPECT_EQ(built_->kwargs.at("timeout"), u::Value(30.0));
  EXPECT_EQ(built_->kwargs.at("max_retries"), u::Value(0));
  EXPECT_EQ(built_->kwargs.at("dimensions"), u::Value(8));
  EXPECT_EQ(invoker->model_id(), "langchain/langchain_stub.StubEmbeddings:text-embedding-3-small");

  // The retry setting may also be given as JSON, and the integer 12 reaches the stub as 12.0.
  o.base.retry_config = json::object{{"timeout", 12}};
  // The returned invoker is dropped, but the factory has replaced `built_` with the new stub,
  // which is what gets checked.
  em::LangChainEMInvoker::create(o);
  EXPECT_EQ(built_->kwargs.at("timeout"), u::Value(12.0));
}

TEST_F(LangChainEMTest, TextsGoInOneCallWithTheHyperparameters) {
  auto stub = std::make_shared<StubEmbeddings>(u::AnyMap{{"model_name", "stub-1"}});
  em::LangChainEMInvoker::Options o;
  o.model = stub;
  o.model_class_path = "langchain_stub.StubEmbeddings";
  o.model_name = "ignored";
  auto invoker = em::LangChainEMInvoker::create(o);
  EXPECT_FALSE(built_);  // the given object wins; nothing is loaded
  // The name comes from the object's own fields, not from the option.
  EXPECT_EQ(invoker->model_name(), "stub-1");
  // Each vector is the text's length, so "ab" and "abcd" give 2 and 4.
  EXPECT_EQ(embed(*invoker, {std::string("ab"), std::string("abcd")}, json::object{{"dimensions", 2}}),
            (std::vector<em::Vector>{{2}, {4}}));
  // A single content is sent as a list of one, and its only vector is unwrapped.
  EXPECT_EQ(qorv_test::run_task([&] { return invoker->invoke(em::EMContent(std::string("xyz"))); }), em::Vector{3});
  ASSERT_EQ(stub->calls.size(), 2u);
  EXPECT_EQ(stub->calls[0].texts, (std::vector<std::string>{"ab", "abcd"}));
  EXPECT_EQ(stub->calls[0].hyperparameters, (json::object{{"dimensions", 2}}));
  EXPECT_EQ(stub->calls[1].texts, std::vector<std::string>{"xyz"});
  EXPECT_FALSE(stub->calls[1].hyperparameters);
  // Attachments never reach the object; a short answer is refused.
  EXPECT_THROW(embed(*invoker, {file("image/png")}), exc::ZavodizodValueError);
  // Two texts now yield one vector, and the mismatch must raise an error.
  stub->drop_last = true;
  EXPECT_THROW(embed(*invoker, {std::string("a"), std::string("b")}), exc::InvokerRuntimeError);
  qorv_test::run_task([&] { return invoker->release_resources(); });
  // Needed before the last call, where dropping the only vector would cause an error that has
  // nothing to do with the release being tested.
  stub->drop_last = false;
  EXPECT_EQ(embed(*invoker, {std::string("a")}), (std::vector<em::Vector>{{1}}));
}

TEST_F(LangChainEMTest, ConstructionErrors) {
  const std::string message =
      "Either `model` or `model_class_path` with `model_name` must be provided. Provide one of them and retry.";
  em::LangChainEMInvoker::Options o;
  o.model_class_path = "langchain_stub.StubEmbeddings";
  o.model_name = "";
  try {
    em::LangChainEMInvoker::create(o);
    FAIL() << "built without a model name";
  } catch (const exc::ZavodizodValueError& e) {
    EXPECT_NE(std::string(e.what()).find(message), std::string::npos);
  }
  // The missing name was noticed before the factory ran.
  EXPECT_FALSE(built_);
  // An object whose fields name no model.
  o.model = std::make_shared<StubEmbeddings>(u::AnyMap{{"model", ""}});
  // The object takes precedence over the class path, but its blank `model` field leaves the
  // invoker without a name.
  EXPECT_THROW(em::LangChainEMInvoker::create(o), exc::ZavodizodValueError);
}

}  // namespace langchain_em_test

}  // namespace QORV_UNITY_ID
