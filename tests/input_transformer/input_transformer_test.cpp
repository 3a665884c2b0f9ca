/*
 * Checks the steps that rework a message list before use: the identity and blank-dropping
 * transformers, the configuration records that describe them, and the chain that runs several in
 * order. A configuration starts as a name, an enum value, a map or a finished record, is
 * normalised by from_config, and becomes a transformer in build. Unknown or missing types fail
 * while the configuration is read, but unexpected keywords fail only when the transformer is
 * built. Two small subclasses stand in where a test needs to reach the base behaviour or watch the
 * calls.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/input_transformer.hpp"
#include "qorv_zavodizod/schema/attachment.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod;
using namespace qorv_zavodizod::input_transformer;
using schema::Message;
using schema::MessageContent;
using schema::InputTransformerType;
using utils::AnyMap;

// E comes first so that callers name it and F is deduced. An exception of another type is not
// caught and fails the test, and no exception gives "<no error>", which matches none of the
// expected messages.
template <class E, class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// Contents that are not text appear as "<other>", so their number and position can still be
// compared.
std::vector<std::string> texts_of(const Message& message) {
  std::vector<std::string> out;
  for (const auto& content : message.contents)
    out.push_back(std::holds_alternative<std::string>(content) ? std::get<std::string>(content) : "<other>");
  return out;
}

TEST(IdentityInputTransformer, ReturnsTheMessagesUnchanged) {
  IdentityInputTransformer transformer;
  EXPECT_TRUE(transformer.transform({}).empty());
  // The empty assistant text matters: identity must pass on even what the filter would refuse.
  const std::vector<Message> messages = {Message::user("hi"), Message::assistant("")};
  EXPECT_EQ(transformer.transform(messages), messages);
  EXPECT_EQ(transformer.logger()->name(), "IdentityInputTransformer");
  EXPECT_EQ(FilterEmptyInputTransformer().logger()->name(), "FilterEmptyInputTransformer");
}

// Forwards explicitly to the base implementation, which the shipped transformers replace, so that
// its error can be observed.
class CallsBase : public BaseInputTransformer {
 public:
  std::vector<Message> transform(std::vector<Message> messages) override {
    return BaseInputTransformer::transform(std::move(messages));
  }
  std::string_view class_name() const override { return "CallsBase"; }
};

TEST(BaseInputTransformer, BaseTransformIsNotImplemented) {
  // Checked at compile time: the identity transformer cannot be constructed from a keyword map, so
  // stray keywords have nowhere to go.
  static_assert(!std::is_constructible_v<IdentityInputTransformer, AnyMap>);
  CallsBase transformer;
  EXPECT_EQ(error_of<exceptions::ZavodizodNotImplementedError>([&] { transformer.transform({}); }),
            "This functionality is not implemented. Override it in a subclass.");
  EXPECT_EQ(transformer.logger()->name(), "CallsBase");
}

TEST(FilterEmptyInputTransformer, DropsBlankTextsOnly) {
  // `kept` lists the surviving contents in the form texts_of gives them.
  struct Case {
    std::string name;
    std::vector<MessageContent> contents;
    std::vector<std::string> kept;
  };
  // The data is empty on purpose: only text contents are judged, so an attachment without bytes
  // still stays.
  schema::AttachmentPtr attachment =
      schema::Attachment::create({.data = "", .filename = "e.txt", .mime_type = "text/plain", .extension = "txt"});
  // Blankness follows Unicode, not just ASCII: no-break, ideographic and separator characters
  // count as blank, while the zero-width space and the BOM do not. A blank text is paired with a
  // content that stays, because a message left with nothing is refused. Bytes that are not valid
  // UTF-8 count as content.
  const std::vector<Case> cases = {
      {"word, empty, blanks", {std::string("word"), std::string(""), std::string(" \n\t")}, {"word"}},
      {"padded word keeps its blanks", {std::string("  word  ")}, {"  word  "}},
      {"no-break spaces", {std::string("\u00a0\u00a0"), std::string("x")}, {"x"}},
      {"ideographic spaces and others",
       {std::string("\u3000\u2028\u2029\u202f\u205f\u1680\u200a\u0085\x1c\x1f"), std::string("x")},
       {"x"}},
      {"zero-width space stays", {std::string("\u200b")}, {"\u200b"}},
      {"BOM stays", {std::string("\ufeff")}, {"\ufeff"}},
      {"invalid UTF-8 stays", {std::string("\xff")}, {"\xff"}},
      {"attachment", {attachment}, {"<other>"}},
      {"thinking", {schema::Thinking{}, std::string(" ")}, {"<other>"}},
      {"tool call", {schema::ToolCall{}}, {"<other>"}},
      {"tool result", {schema::ToolResult{}}, {"<other>"}},
  };
  for (const auto& c : cases) {
    AnyMap metadata{{"k", 1}};
    // Role and metadata are set so the checks below can show that filtering touches the contents
    // alone.
    const std::vector<Message> given = {Message{schema::MessageRole::USER, c.contents, metadata}};
    const auto result = FilterEmptyInputTransformer().transform(given);
    ASSERT_EQ(result.size(), 1u) << c.name;
    EXPECT_EQ(texts_of(result[0]), c.kept) << c.name;
    EXPECT_EQ(result[0].role, schema::MessageRole::USER);
    EXPECT_EQ(result[0].metadata, metadata);
    // The filter works on its own copy, so the caller's message keeps its blank texts.
    EXPECT_EQ(given[0].contents.size(), c.contents.size());
  }
  EXPECT_TRUE(FilterEmptyInputTransformer().transform({}).empty());
}

TEST(FilterEmptyInputTransformer, RefusesAMessageLeftEmpty) {
  const std::string prefix = "Message must have at least one non-empty content. Invalid message: ";
  const std::string suffix = ". Add content to the message and retry.";
  struct Case {
    Message message;
  };
  // Three ways to end up with nothing: all texts blank, no contents from the start, and a blank
  // text in a role other than user.
  const std::vector<Message> bad = {
      Message{schema::MessageRole::USER, {std::string(""), std::string(" ")}, {}},
      Message{schema::MessageRole::USER, {}, {}},
      Message::system(" "),
  };
  for (const auto& message : bad)
    EXPECT_EQ(error_of<exceptions::ZavodizodValueError>([&] { FilterEmptyInputTransformer().transform({message}); }),
              prefix + message.str() + suffix);

  // The third of five is refused: its text form is shown and the given list is unchanged.
  std::vector<Message> five = {Message::user("1"), Message::user("2"), Message::user("  "), Message::user(""),
                               Message::user("5")};
  const auto copy = five;
  // Both the third and the fourth message are blank. The two spaces in contents=['  '] show that
  // the third is reported, so checking stops at the first bad message; the fourth would read
  // contents=[''].
  EXPECT_EQ(error_of<exceptions::ZavodizodValueError>([&] { FilterEmptyInputTransformer().transform(five); }),
            prefix + "role=<MessageRole.USER: 'user'> contents=['  '] metadata={}" + suffix);
  EXPECT_EQ(five, copy);
}

TEST(InputTransformerConfig, FromConfigAndBuild) {
  // `kwarg_keys` are the keys left over once "type" has been taken as the type. So {"type":
  // "identity", "extra": 1} leaves just "extra", which is accepted at this stage.
  struct Case {
    InputTransformer config;
    InputTransformerType type;
    std::vector<std::string> kwarg_keys;
  };
  const std::vector<Case> cases = {
      {std::string("identity"), InputTransformerType::IDENTITY, {}},
      {std::string("filter_empty"), InputTransformerType::FILTER_EMPTY, {}},
      {AnyMap{{"type", "filter_empty"}}, InputTransformerType::FILTER_EMPTY, {}},
      {AnyMap{{"type", "identity"}, {"extra", 1}}, InputTransformerType::IDENTITY, {"extra"}},
      {InputTransformerConfig::filter_empty(), InputTransformerType::FILTER_EMPTY, {}},
  };
  for (const auto& c : cases) {
    const auto record = InputTransformerConfig::from_config(c.config);
    EXPECT_EQ(record.type, c.type);
    EXPECT_EQ(record.kwargs.keys(), c.kwarg_keys);
  }
  // An enum value and a plain string literal are accepted too, and give records equal to those of
  // the named makers.
  EXPECT_EQ(InputTransformerConfig::from_config(InputTransformerType::IDENTITY), InputTransformerConfig::identity());
  EXPECT_EQ(InputTransformerConfig::from_config("filter_empty"), InputTransformerConfig::filter_empty());

  // The record's kwargs lack "type", but the key must be gone only from the record and not from
  // the caller's map.
  const AnyMap given{{"type", "filter_empty"}};
  InputTransformerConfig::from_config(given);
  EXPECT_TRUE(given.contains("type"));

  const std::string missing =
      "Missing the 'type' key in the input transformer configuration. Add the 'type' key and retry.";
  EXPECT_EQ(error_of<exceptions::ZavodizodValueError>([] { InputTransformerConfig::from_config(AnyMap{}); }), missing);
  // A map with other keys but no "type" gives the same error as an empty one.
  EXPECT_EQ(error_of<exceptions::ZavodizodValueError>([] { InputTransformerConfig::from_config(AnyMap{{"a", 1}}); }),
            missing);
  // An unknown name already fails here, before any build.
  EXPECT_THROW(InputTransformerConfig::from_config(std::string("bogus")), qorv_core::ValueError);

  auto identity = InputTransformerConfig::identity();
  auto a = identity.build();
  EXPECT_EQ(a->class_name(), "IdentityInputTransformer");
  // Each build makes a new object, so transformers from one configuration share no state.
  EXPECT_NE(a, identity.build());
  EXPECT_EQ(InputTransformerConfig::filter_empty().build()->class_name(), "FilterEmptyInputTransformer");
  // from_config takes the extra keyword without complaint; it is build that throws.
  EXPECT_THROW(InputTransformerConfig::from_config(AnyMap{{"type", "identity"}, {"extra", 1}}).build(),
               qorv_core::TypeError);
}

TEST(BuildInputTransformer, ByTypeWithoutKeywords) {
  // The type may be given as an enum value or by its name, with the same result.
  EXPECT_EQ(build_input_transformer(InputTransformerType::FILTER_EMPTY)->class_name(), "FilterEmptyInputTransformer");
  EXPECT_EQ(build_input_transformer("filter_empty")->class_name(), "FilterEmptyInputTransformer");
  // The message lists the valid options with both their enum and text forms, so adding a
  // transformer type changes this text.
  EXPECT_EQ(error_of<exceptions::ZavodizodValueError>([] { build_input_transformer("bogus"); }),
            "Invalid input transformer type: 'bogus'. Valid options: {<InputTransformerType.FILTER_EMPTY: "
            "'filter_empty'>, <InputTransformerType.IDENTITY: 'identity'>}. Use one of the valid options and retry.");
  EXPECT_THROW(build_input_transformer("identity", AnyMap{{"x", 1}}), qorv_core::TypeError);
}

class Recording : public BaseInputTransformer {
 public:
  explicit Recording(std::vector<std::string>* log, bool fail = false) : log_(log), fail_(fail) {}
  std::vector<Message> transform(std::vector<Message> messages) override {
    // Logged before the throw, so a failing call is counted too.
    log_->push_back("called");
    if (fail_) throw exceptions::ZavodizodValueError("refused");
    return messages;
  }
  std::string_view class_name() const override { return "Recording"; }

 private:
  std::vector<std::string>* log_;
  bool fail_;
};

TEST(InputTransformerChain, AppliesInOrder) {
  const std::vector<Message> messages = {Message{schema::MessageRole::USER, {std::string("a"), std::string(" ")}, {}}};
  // A chain without transformers returns the messages as they came.
  EXPECT_EQ(InputTransformerChain({}).transform(messages), messages);

  auto chain = InputTransformerChain::from_configs(
      {InputTransformerConfig::filter_empty(), InputTransformerConfig::identity()});
  ASSERT_EQ(chain->transformers.size(), 2u);
  EXPECT_EQ(chain->transformers[0]->class_name(), "FilterEmptyInputTransformer");
  EXPECT_EQ(chain->transformers[1]->class_name(), "IdentityInputTransformer");
  const auto result = chain->transform(messages);
  // The filter removes the blank " " and identity passes on what is left, so one text remains,
  // while the caller's message still has both.
  EXPECT_EQ(texts_of(result[0]), std::vector<std::string>{"a"});
  EXPECT_EQ(messages[0].contents.size(), 2u);

  auto again = InputTransformerChain::from_configs({InputTransformerConfig::filter_empty()});
  // Building the same configuration again gives a new transformer, not the one in the first chain.
  EXPECT_NE(again->transformers[0], chain->transformers[0]);
  EXPECT_TRUE(InputTransformerChain::from_configs({})->transformers.empty());

  std::vector<std::string> log;
  // Both transformers share one log. The first throws, so a single entry proves that the second
  // never ran.
  InputTransformerChain failing({std::make_shared<Recording>(&log, true), std::make_shared<Recording>(&log)});
  EXPECT_THROW(failing.transform(messages), exceptions::ZavodizodValueError);
  EXPECT_EQ(log.size(), 1u);

  // from_configs builds its transformers at once, so a bad keyword shows up here and not at the
  // first transform.
  EXPECT_THROW(InputTransformerChain::from_configs(
                   {InputTransformerConfig::from_config(AnyMap{{"type", "identity"}, {"k", 1}})}),
               qorv_core::TypeError);
}

}  // namespace

}  // namespace QORV_UNITY_ID
