// The compact JWE layer: published examples reproduced byte for byte, round trips for every
// algorithm pair, and refusals of damaged or malformed tokens.
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "support/fake_server.hpp"
#include "utils/jwe.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace jwe = qorv_zavodizod::utils::jwe;

// Reads one fixture as a JSON object. A file that cannot be opened is reported by name, which is
// clearer than a parse error on empty text.
json::object load_example(const std::string& name) {
  std::ifstream in(qorv_test::fixture_path("jose-cookbook/" + name));
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str()).as_object();
}

// Follows the member names down through nested objects. at() throws on a missing name, so a
// fixture of another shape fails the test instead of giving an empty text.
std::string text_at(const json::value& root, std::initializer_list<std::string_view> path) {
  const json::value* v = &root;
  for (std::string_view key : path) v = &v->as_object().at(key);
  return std::string(v->as_string());
}

// The parameter is a fixture file name; the class holds no state, and each test loads the example
// anew.
class CookbookExample : public ::testing::TestWithParam<const char*> {};

TEST_P(CookbookExample, EncryptsToThePublishedCompactFormAndDecryptsBack) {
  const json::value example = load_example(GetParam());
  const std::string plaintext = text_at(example, {"input", "plaintext"});
  const std::string key = jwe::base64url_decode(text_at(example, {"input", "key", "k"}));
  const json::object& generated = example.at("generated").as_object();

  // Encryption normally draws these values at random. Fixing them to the published ones is what
  // makes an exact comparison possible.
  jwe::FixedValues fixed;
  fixed.iv = jwe::base64url_decode(generated.at("iv").as_string());
  // Direct encryption has no generated content key, because the given key itself encrypts the
  // content.
  if (generated.contains("cek")) fixed.cek = jwe::base64url_decode(generated.at("cek").as_string());
  // Only the AES-GCM key wrap has an IV of its own. Plain AES key wrap takes none, so the field is
  // then left unset.
  if (const auto* wrap = example.as_object().if_contains("encrypting_key"); wrap && wrap->as_object().contains("iv"))
    fixed.key_iv = jwe::base64url_decode(wrap->as_object().at("iv").as_string());

  // The published header in its published member order; the key-wrap IV and tag are recomputed.
  const std::string compact = jwe::encrypt_compact(example.at("encrypting_content").at("protected").as_object(),
                                                   plaintext, key, jwe::HeaderLayout::compact, fixed);
  // The encoded header is the first segment and is also authenticated, so another spacing or
  // member order would change the tag as well as the header.
  EXPECT_EQ(compact, text_at(example, {"output", "compact"}));

  // Opens the published token rather than the one made above, so reading is tested independently
  // of writing.
  const jwe::Decrypted opened = jwe::decrypt_compact(text_at(example, {"output", "compact"}), key);
  EXPECT_EQ(opened.plaintext, plaintext);
  EXPECT_EQ(opened.header.at("alg"), example.at("input").at("alg"));
}

TEST_P(CookbookExample, AnyFlippedByteIsRefused) {
  const json::value example = load_example(GetParam());
  const std::string key = jwe::base64url_decode(text_at(example, {"input", "key", "k"}));
  const std::string compact = text_at(example, {"output", "compact"});
  // Finds the character after the third dot. In "h.k.i.c.t" the dots found are 1, 3 and 5, which
  // gives position 6, the "c"; the tag then starts at 8.
  const std::size_t ciphertext_at = compact.find('.', compact.find('.', compact.find('.') + 1) + 1) + 1;
  const std::size_t tag_at = compact.rfind('.') + 1;
  // First character of the header, of the ciphertext and of the tag (a change of its top bits).
  for (std::size_t at : {std::size_t{0}, ciphertext_at, tag_at}) {
    std::string damaged = compact;
    // Always changes the character, since an 'A' becomes 'Q'. The first character of a segment
    // holds the top six bits of its first byte, so the decoded data really changes; in a last
    // character some bits may be unused.
    damaged[at] = damaged[at] == 'A' ? 'Q' : 'A';
    EXPECT_THROW(jwe::decrypt_compact(damaged, key), qorv_core::ValueError) << "position " << at;
  }
  std::string wrong_key = key;
  // Flips one bit and keeps the length, so the refusal comes from authentication and not from the
  // size check.
  wrong_key[0] ^= 1;
  EXPECT_THROW(jwe::decrypt_compact(compact, wrong_key), qorv_core::ValueError);
}

INSTANTIATE_TEST_SUITE_P(Rfc7520, CookbookExample,
                         ::testing::Values("5_6.direct_encryption_using_aes-gcm.json",
                                           "5_7.key_wrap_using_aes-gcm_keywrap_with_aes-cbc-hmac-sha2.json",
                                           "5_8.key_wrap_using_aes-keywrap_with_aes-gcm.json"));

TEST(Jwe, EveryAlgorithmPairRoundTripsWithFreshRandomValues) {
  // The number beside each alg is the exact size in bytes of its wrapping key.
  const std::pair<const char*, std::size_t> key_algs[] = {{"A128KW", 16},    {"A192KW", 24},    {"A256KW", 32},
                                                          {"A128GCMKW", 16}, {"A192GCMKW", 24}, {"A256GCMKW", 32}};
  const char* encs[] = {"A128GCM", "A192GCM", "A256GCM", "A128CBC-HS256", "A192CBC-HS384", "A256CBC-HS512"};
  const std::string plaintext = "{\"iss\": \"agentkit\", \"name\": \"\\u00e9\"}";
  for (const char* enc : encs) {
    // The dereference relies on every name in `encs` being known. Under "dir" this key encrypts
    // the content itself, so its size follows enc.
    const std::string direct_key(*jwe::content_key_size(enc), 'k');
    const std::string a = jwe::encrypt_compact({{"alg", "dir"}, {"enc", enc}}, plaintext, direct_key);
    const std::string b = jwe::encrypt_compact({{"alg", "dir"}, {"enc", enc}}, plaintext, direct_key);
    EXPECT_NE(a, b) << enc << ": the IV is drawn afresh";
    EXPECT_NE(a.find(".."), std::string::npos) << "dir carries an empty encrypted key";
    EXPECT_EQ(jwe::decrypt_compact(a, direct_key).plaintext, plaintext) << enc;
    for (const auto& [alg, size] : key_algs) {
      // Here the size follows alg alone. The content key for enc is drawn inside the call, so any
      // wrapping key can be paired with any enc.
      const std::string kek(size, 'w');
      const std::string token = jwe::encrypt_compact({{"alg", alg}, {"enc", enc}}, plaintext, kek);
      EXPECT_EQ(jwe::decrypt_compact(token, kek).plaintext, plaintext) << alg << " " << enc;
    }
  }
}

TEST(Jwe, SpacedHeaderIsTheAdditionalDataAndGcmKeyWrapAppendsIvAndTag) {
  const std::string key(16, 's');
  const std::string token = jwe::encrypt_compact({{"alg", "A128GCMKW"}, {"enc", "A128GCM"}}, "x", key);
  const std::string header = jwe::base64url_decode(token.substr(0, token.find('.')));
  // No layout is given, so the header has the default spaced form. The comparison stops at the
  // opening quote of "iv" because that value is random.
  EXPECT_TRUE(header.starts_with(R"({"alg": "A128GCMKW", "enc": "A128GCM", "iv": ")")) << header;
  EXPECT_NE(header.find(R"(", "tag": ")"), std::string::npos) << header;
}

TEST(Jwe, RefusesWhatCannotBeMadeOrRead) {
  const std::string key16(16, 'k');
  // Construction: unknown algorithms and keys of the wrong size.
  EXPECT_THROW(jwe::encrypt_compact({{"alg", "A128KW"}, {"enc", "nothing"}}, "x", key16), qorv_core::ValueError);
  // The encryption name is valid here, so the refusal is due to alg alone.
  EXPECT_THROW(jwe::encrypt_compact({{"alg", "RSA-OAEP"}, {"enc", "A128GCM"}}, "x", key16), qorv_core::ValueError);
  // A256GCM needs 32 bytes when used directly and gets 16; the next line does the same to a
  // wrapping key.
  EXPECT_THROW(jwe::encrypt_compact({{"alg", "dir"}, {"enc", "A256GCM"}}, "x", key16), qorv_core::ValueError);
  EXPECT_THROW(jwe::encrypt_compact({{"alg", "A256KW"}, {"enc", "A128GCM"}}, "x", key16), qorv_core::ValueError);
  // alg has no default at this level and must be present.
  EXPECT_THROW(jwe::encrypt_compact({{"enc", "A128GCM"}}, "x", key16), qorv_core::ValueError);

  const std::string good = jwe::encrypt_compact({{"alg", "dir"}, {"enc", "A128GCM"}}, "payload", key16);
  const std::string header = good.substr(0, good.find('.'));
  // Keeps its leading dot, so header + rest gives the valid token again and each entry below can
  // replace one piece of it.
  const std::string rest = good.substr(good.find('.'));
  const std::string malformed[] = {
      "",
      good + ".",                                      // six segments
      good.substr(0, good.rfind('.')),                 // four segments
      "e30" + rest,                                    // header {} without alg
      jwe::base64url_encode("[1]") + rest,             // header not an object
      header + "=" + rest,                             // fill in a segment
      header + ".AAAA" + rest.substr(1),               // an encrypted key under dir
      jwe::base64url_encode("{\"alg\":\"A128KW\",\"enc\":\"A128GCM\"}.AAAA") + rest,
  };
  // Decrypted with the key that opens the undamaged token, so a wrong key cannot be the reason for
  // the refusal.
  for (const std::string& token : malformed)
    EXPECT_THROW(jwe::decrypt_compact(token, key16), qorv_core::ValueError) << token;
}

TEST(Jwe, Base64urlIsStrict) {
  EXPECT_EQ(jwe::base64url_encode(""), "");
  // The bits of the two bytes split into 62, 63 and 60, where the last group is four data bits and
  // two zero bits. The first two are the characters in which base64url differs from plain base64.
  EXPECT_EQ(jwe::base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(jwe::base64url_decode("-_8"), "\xfb\xff");
  // In order: fill, the plain base64 alphabet, a single character that holds too few bits for a
  // byte, and a last character (61) whose unused bits are not zero. Refusing the last one leaves
  // each byte string exactly one accepted spelling.
  for (const char* bad : {"-_8=", "+/8", "A", "-_9"}) EXPECT_THROW(jwe::base64url_decode(bad), qorv_core::ValueError) << bad;
}

}  // namespace

}  // namespace QORV_UNITY_ID
