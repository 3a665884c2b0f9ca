#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/utils/langchain.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace u = qorv_zavodizod::utils;
namespace ex = qorv_zavodizod::exceptions;
using u::AnyMap;
using u::Value;

namespace {

struct FakeModel : u::LangChainModel {
  AnyMap f;
  std::string cls = "ChatFake";
  std::string module = "langchain_fake.chat_models.base";
  AnyMap fields() const override { return f; }
  std::string class_name() const override { return cls; }
  std::string module_name() const override { return module; }
};

// Registers fake classes for the test's duration.
class RegisteredLangChainModels : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : {"langchain_fake.ChatFake", "langchain_fake.chat.ChatNested"}) {
      u::register_langchain_model(path, [](const AnyMap& kwargs) {
        auto m = std::make_shared<FakeModel>();
        m->f = kwargs;
        return m;
      });
    }
  }
  void TearDown() override {
    u::unregister_langchain_model("langchain_fake.ChatFake");
    u::unregister_langchain_model("langchain_fake.chat.ChatNested");
  }
};

}  // namespace

TEST_F(RegisteredLangChainModels, LoadsByClassPathWithTheModelArgument) {
  const auto m = u::load_langchain_model("langchain_fake.ChatFake", "fake-1", AnyMap{{"temperature", 0.1}});
  EXPECT_EQ(m->fields(), (AnyMap{{"model", "fake-1"}, {"temperature", 0.1}}));
  EXPECT_EQ(u::load_langchain_model("langchain_fake.chat.ChatNested", "n", {})->fields(), (AnyMap{{"model", "n"}}));
  EXPECT_THROW(u::load_langchain_model("langchain_fake.ChatFake", "x", AnyMap{{"model", "y"}}), qorv_core::TypeError);
  // A known module without that class, and a path ending with ".", fail at the class lookup.
  EXPECT_THROW(u::load_langchain_model("langchain_fake.Missing", "x", {}), u::LangChainClassNotFoundError);
  EXPECT_THROW(u::load_langchain_model("langchain_fake.", "x", {}), u::LangChainClassNotFoundError);
  // A module nothing registered is an unavailable optional package.
  EXPECT_THROW(u::load_langchain_model("langchain_other.ChatOther", "x", {}), qorv_core::OptionalPackageError);
  EXPECT_THROW(u::load_langchain_model(".ChatFake", "x", {}), qorv_core::OptionalPackageError);
}

TEST(LangChainLoading, ClassPathFormat) {
  for (const auto& [path, shown] : {std::pair{"ChatOpenAI", "'ChatOpenAI'"}, {"", "''"}, {"it's", "\"it's\""}}) {
    try {
      u::load_langchain_model(path, "m", {});
      FAIL() << path;
    } catch (const ex::ZavodizodValueError& e) {
      EXPECT_EQ(e.message(), std::string("Invalid format: ") + shown +
                                 ". Expected '<package>.<class>'. Use the format '<package>.<class>' and retry.");
      EXPECT_FALSE(e.cause());
    }
  }
}

TEST(LangChainLoading, ParseModelData) {
  FakeModel m;
  m.f = AnyMap{{"model", nullptr}, {"model_name", nullptr}, {"model_id", "only-id"}};
  EXPECT_EQ(u::parse_model_data(m), (AnyMap{{"name", "only-id"}, {"path", "langchain_fake.ChatFake"}}));
  m.f = AnyMap{{"model", ""}, {"model_name", "from-name"}};
  m.module = "flat";
  EXPECT_EQ(u::parse_model_data(m), (AnyMap{{"name", "from-name"}, {"path", "flat.ChatFake"}}));
  m.f = AnyMap{{"model", ""}, {"model_name", 0}, {"model_id", false}, {"temperature", 1}};
  try {
    u::parse_model_data(m);
    FAIL();
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_EQ(e.message(), "The model name is not found in the model data. Use a model name that exists and retry.");
  }
}

}  // namespace QORV_UNITY_ID
