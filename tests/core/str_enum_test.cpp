#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/str_enum.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace qc = qorv_core;

namespace demo {
QORV_STR_ENUM(MessageRole, (SYSTEM, "system"), (USER, "user"), (ASSISTANT, "assistant"));
QORV_STR_ENUM(InputKind, (IDENTITY, "identity"), (QUOTED, "it's"));
QORV_STR_ENUM(OutputKind, (IDENTITY, "identity"), (OTHER, "other"));
}  // namespace demo

using demo::InputKind;
using demo::MessageRole;
using demo::OutputKind;

// Constant evaluation works for members, text comparison and lookup.
static_assert(MessageRole::USER == "user");
static_assert(MessageRole::USER.name() == "USER");
static_assert(MessageRole::kSize == 3);
static_assert(MessageRole::members()[2] == MessageRole::ASSISTANT);
static_assert(MessageRole::try_from_string("system") == MessageRole::SYSTEM);
static_assert(!MessageRole::contains("User"));
static_assert(InputKind::IDENTITY == OutputKind::IDENTITY);
static_assert(MessageRole::SYSTEM < MessageRole::USER);

TEST(StrEnum, ComparesWithTextAndAcrossEnumerations) {
  const std::string text = "user";
  EXPECT_TRUE(MessageRole::USER == text);
  EXPECT_TRUE(text == MessageRole::USER);
  EXPECT_TRUE("assistant" == MessageRole::ASSISTANT);
  EXPECT_TRUE(MessageRole::USER != "USER");
  EXPECT_TRUE(InputKind::IDENTITY == OutputKind::IDENTITY);
  EXPECT_FALSE(InputKind::QUOTED == OutputKind::OTHER);
  MessageRole r = MessageRole::SYSTEM;
  r = MessageRole::ASSISTANT;
  EXPECT_EQ(r, MessageRole::ASSISTANT);
  EXPECT_EQ(r.str(), "assistant");
}

TEST(StrEnum, MembersInDeclarationOrderAndExactLookup) {
  std::vector<std::string_view> values;
  for (const auto& m : MessageRole::members()) values.push_back(m.value());
  EXPECT_EQ(values, (std::vector<std::string_view>{"system", "user", "assistant"}));
  EXPECT_EQ(MessageRole::from_string("assistant"), MessageRole::ASSISTANT);
  for (const char* bad : {"User", "USER", " user", "", "tool"}) {
    SCOPED_TRACE(bad);
    try {
      (void)MessageRole::from_string(bad);
      ADD_FAILURE() << "accepted";
    } catch (const qc::ValueError& e) {
      EXPECT_EQ(e.message(), fmt::format("'{}' is not a valid MessageRole; allowed values: 'system', 'user', "
                                         "'assistant'",
                                         bad));
    }
  }
}

TEST(StrEnum, HashesLikeTextInContainers) {
  EXPECT_EQ(std::hash<MessageRole>{}(MessageRole::USER), std::hash<std::string>{}("user"));

  std::unordered_map<MessageRole, int> by_member{{MessageRole::USER, 1}};
  EXPECT_EQ(by_member.at(MessageRole::USER), 1);

  // Transparent lookups: plain texts find members and members of another enumeration find each other.
  qc::StrEnumUnorderedMap<InputKind, int> transparent{{InputKind::IDENTITY, 7}};
  EXPECT_EQ(transparent.find("identity")->second, 7);
  EXPECT_EQ(transparent.find(OutputKind::IDENTITY)->second, 7);
  EXPECT_EQ(transparent.find("other"), transparent.end());

  std::unordered_set<std::string, qc::StrEnumHash, std::equal_to<>> texts{"identity"};
  EXPECT_TRUE(texts.contains(InputKind::IDENTITY));
  EXPECT_TRUE(texts.contains(OutputKind::IDENTITY));

  std::map<MessageRole, int, std::less<>> ordered{{MessageRole::USER, 1}, {MessageRole::ASSISTANT, 2}};
  EXPECT_EQ(ordered.begin()->first, MessageRole::ASSISTANT);
  EXPECT_EQ(ordered.find("user")->second, 1);
}

TEST(StrEnum, PrintsAndSerialisesAsText) {
  EXPECT_EQ(fmt::format("[{}] [{:>6}]", MessageRole::USER, MessageRole::USER), "[user] [  user]");
  std::ostringstream os;
  os << MessageRole::SYSTEM;
  EXPECT_EQ(os.str(), "system");
  EXPECT_EQ(MessageRole::USER.repr(), "<MessageRole.USER: 'user'>");
  EXPECT_EQ(InputKind::QUOTED.repr(), "<InputKind.QUOTED: \"it's\">");

  const boost::json::value jv = boost::json::value_from(MessageRole::ASSISTANT);
  EXPECT_EQ(jv, "assistant");
  EXPECT_EQ(boost::json::value_to<MessageRole>(jv), MessageRole::ASSISTANT);
  EXPECT_THROW((void)boost::json::value_to<MessageRole>(boost::json::value("nobody")), qc::ValueError);
}

}  // namespace QORV_UNITY_ID
