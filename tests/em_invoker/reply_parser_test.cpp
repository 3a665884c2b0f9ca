/*
 * Runs table-driven checks of `oa::parse_embeddings`, which turns the body of an embeddings reply
 * into one vector of doubles per item of its top-level "data" list. A small helper puts the
 * returned vectors and the fault text side by side, so that each case can check both. Accepted
 * bodies must leave the fault empty, while refused ones must give an exact fault text and no
 * vectors.
 */
#include <gtest/gtest.h>

#include "provider_clients/openai/embeddings.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace oa = qorv_zavodizod::provider_clients::openai;
using Vector = std::vector<double>;

struct Parsed {
  std::vector<Vector> vectors;
  std::string fault;
};

// The fault text comes back through the second argument. It is what tells success from failure: an
// empty list of vectors does not, since an empty "data" list gives that too.
Parsed parse(std::string_view body) {
  Parsed out;
  out.vectors = oa::parse_embeddings(body, out.fault);
  return out;
}

TEST(EmbeddingsReplyParser, ReadsOnlyTheEmbeddingsOfTheTopLevelData) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Vector> expected;
  };
  // The base64 text decodes to the bytes 00 00 80 3F 00 00 00 C0, which are two little-endian
  // float32 values, 1.0 and -2.0.
  const Case cases[] = {
      {"numbers of every kind", R"({"data":[{"embedding":[1,-2,0.5,1e2,18446744073709551615]}]})",
       {{1, -2, 0.5, 100, 18446744073709551615.0}}},
      {"other members and nested look-alikes are skipped",
       R"({"meta":{"data":[1]},"data":[{"index":1,"x":{"embedding":"zz"},"embedding":[2]},{"embedding":[]}],)"
       R"("model":"m","usage":{"prompt_tokens":1}})",
       {{2}, {}}},
      {"base64 float32 (1.0, -2.0)", R"({"data":[{"embedding":"AACAPwAAAMA="}]})", {{1.0, -2.0}}},
      {"escaped key and empty data", R"({"d\u0061ta":[]})", {}},
      {"each number is the double nearest to its digits",
       R"({"data":[{"embedding":[0.11532749980688095,-0.0087890625,1.2345678e-20,-0.030496109649538994]}]})",
       {{0.11532749980688095, -0.0087890625, 1.2345678e-20, -0.030496109649538994}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.body);
    EXPECT_EQ(p.fault, "");
    // Doubles are compared exactly, without a tolerance, so a parser that is off by the last bit
    // fails here.
    EXPECT_EQ(p.vectors, c.expected);
  }
}

TEST(EmbeddingsReplyParser, RefusesOtherShapesWithAReason) {
  struct Case {
    const char* body;
    const char* fault;
  };
  // "AACAPwAAAA==" is well-formed base64 but decodes to 7 bytes, which is not a multiple of 4;
  // "AAC*PwAA" has a character outside the alphabet.
  const Case cases[] = {
      {R"({"object":"list"})", "\"data\" is not a list"},
      {R"({"data":{"embedding":[1]}})", "\"data\" is not a list"},
      {R"({"data":"x"})", "\"data\" is not a list"},
      {R"([{"data":[]}])", "\"data\" is not a list"},
      {R"({"data":[1]})", "a \"data\" item is not an object"},
      {R"({"data":[[{"embedding":[1]}]]})", "a \"data\" item is not an object"},
      {R"({"data":[{"index":0}]})", "a \"data\" item has no \"embedding\""},
      {R"({"data":[{"embedding":{"float":[1]}}]})", "an \"embedding\" is neither a list of numbers nor a base64 text"},
      {R"({"data":[{"embedding":null}]})", "an \"embedding\" is neither a list of numbers nor a base64 text"},
      {R"({"data":[{"embedding":[1,"2"]}]})", "an \"embedding\" holds a value that is not a number"},
      {R"({"data":[{"embedding":[[1]]}]})", "an \"embedding\" holds a value that is not a number"},
      {R"({"data":[{"embedding":"AACAPwAAAA=="}]})", "an \"embedding\" text is not base64 of float32 values"},
      {R"({"data":[{"embedding":"AAC*PwAA"}]})", "an \"embedding\" text is not base64 of float32 values"},
      {R"({"data":[{"embedding":[1,2]})", "the body is not JSON"},
      {R"({"data":[]} trailing)", "the body is not JSON"},
      {"", "the body is not JSON"},
      {R"({"data":[],"data":[{"embedding":[1]}]})", "\"data\" is given twice"},
      {R"({"data":[{"embedding":[1],"embedding":[2]}]})", "an \"embedding\" is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Parsed p = parse(c.body);
    EXPECT_EQ(p.fault, c.fault);
    // Some bodies break only after a good vector, such as the unclosed one holding [1,2], so this
    // also checks that no partial result gets out.
    EXPECT_TRUE(p.vectors.empty());
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
