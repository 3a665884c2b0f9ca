#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qorv_core/net/errors.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace net = qorv_core::net;

// Masking as replacement in place: each form in turn, every match replaced where it is found and the
// search going on after the mask.
std::string replaced_in_place(std::string text, const std::vector<std::string>& forms) {
  for (const auto& form : forms) {
    if (form.empty()) continue;
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 3))
      text.replace(at, form.size(), "***");
  }
  return text;
}

// Texts and forms of a few letters and the mask's own "*", so that forms overlap, repeat themselves,
// contain one another and match across earlier masks.
struct RandomCase {
  std::mt19937 rng;
  std::string letters = "ab*c";

  std::string word(std::size_t min, std::size_t max) {
    std::string out(std::uniform_int_distribution<std::size_t>(min, max)(rng), 'a');
    for (auto& c : out) c = letters[std::uniform_int_distribution<std::size_t>(0, letters.size() - 1)(rng)];
    return out;
  }

  std::vector<std::string> forms(bool longest_first, std::size_t shortest = 1) {
    std::vector<std::string> out(std::uniform_int_distribution<int>(1, 4)(rng));
    for (auto& form : out) form = word(shortest, shortest + 6);
    if (longest_first)
      std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
  }

  // Pieces of the forms with letters between, so that matches are many.
  std::string text(const std::vector<std::string>& forms, std::size_t pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces; ++i) {
      const auto& form = forms[std::uniform_int_distribution<std::size_t>(0, forms.size() - 1)(rng)];
      switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
        case 0: out += form; break;
        case 1: out += form.substr(0, form.size() / 2 + 1); break;
        case 2: out += form + form; break;
        default: out += word(0, 3); break;
      }
    }
    return out;
  }
};

TEST(Masking, OnePassGivesWhatReplacementInPlaceGives) {
  RandomCase random{std::mt19937(20261228)};
  for (int run = 0; run < 40000; ++run) {
    const auto forms = random.forms(run % 2 == 0);
    const std::string text = random.text(forms, run % 40);
    std::string masked = text;
    net::mask_forms(masked, forms);
    ASSERT_EQ(masked, replaced_in_place(text, forms)) << "run " << run << " text '" << text << "'";
  }
  // Periodic forms, whose partial matches fall back part-way, and a text of one letter.
  const std::vector<std::string> periodic{"abababc", "aaaa", "abaab"};
  for (const std::string& text : {std::string(1000, 'a'), std::string("abababababcabababc"),
                                 std::string("abaabaabaababaab"), std::string("aaaaaaa*aaaa***aaaa")}) {
    std::string masked = text;
    net::mask_forms(masked, periodic);
    EXPECT_EQ(masked, replaced_in_place(text, periodic)) << text;
  }
}

// masked_head's bytes up to the bound, and the one after it that a cut at a character boundary
// reads, are those of the whole text masked, for echoes at every place around the bound: also where
// forms overlap, so that what one leaves unmatched at the window's end another matches earlier.
TEST(Masking, TheHeadIsWhatMaskingTheWholeTextThenCuttingGives) {
  RandomCase random{std::mt19937(1228)};
  for (int run = 0; run < 20000; ++run) {
    const auto forms = random.forms(true, net::MIN_MASKED_SECRET_BYTES);
    const std::string text = random.text(forms, 5 + run % 60);
    const std::size_t bound = std::uniform_int_distribution<std::size_t>(1, 40)(random.rng);
    const std::string whole = replaced_in_place(text, forms);
    const std::string head = net::masked_head(text, forms, bound);
    if (whole.size() <= bound) {
      ASSERT_EQ(head, whole) << "run " << run;
    } else {
      ASSERT_GT(head.size(), bound) << "run " << run;
      ASSERT_EQ(head.substr(0, bound + 1), whole.substr(0, bound + 1)) << "run " << run << " text '" << text << "'";
    }
  }
}

}  // namespace QORV_UNITY_ID
