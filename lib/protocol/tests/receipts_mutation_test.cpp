// A bounded, deterministic mutation run over the receipt reader: the CI form of the fuzz target. Whatever the
// bytes, the reader answers without a fault (the sanitizers watch), and what it accepts is a JSON array whose
// elements carry exactly the variants it reports.
#include "protocol/records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace {

const std::string kDigest(64, 'e');

std::vector<std::string> seeds() {
  return {
      R"([{"result":"root","name":"R"},{"result":"ok"}])",
      R"([{"result":"probe","size":344,"digest":")" + kDigest + R"(","cleanup":true}])",
      R"([{"size":5,"x":[1,{"y":null}],"digest":"d","result":"file"},{"result":"absent"}])",
      R"([{"result":"offset","next":18446744073709551615},{"result":"data","content":"QUJD","size":3}])",
      R"([{"result":"conflict"},{"result":"denied"},{"result":"failed"},{"result":"cleanup"}])",
      R"([])",
  };
}

const char* const kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\"result\"", "\"file\"", "\"size\"",
                               "\"digest\"", "null", "true", "-1", "1.0", "1e3", "18446744073709551616", "\\u0000",
                               "\\ud800", "\xC3", "\xFF", " ", "\"result\":\"ok\""};

void mutate(std::string& s, std::mt19937_64& rng, const std::vector<std::string>& pool) {
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        break;
      case 1: s.insert(at, kTokens[rng() % std::size(kTokens)]); break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 3: s.resize(at); break;
      case 4: {  // splice a piece of another seed
        const std::string& other = pool[rng() % pool.size()];
        std::size_t from = rng() % (other.size() + 1);
        s.insert(at, other.substr(from, rng() % 24));
        break;
      }
      case 5:
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
    }
  }
}

}  // namespace

TEST(ReceiptMutation, ReaderHoldsItsRulesOnMutatedReplies) {
  auto pool = seeds();
  std::mt19937_64 rng(20240611);
  int accepted = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text = pool[rng() % pool.size()];
    mutate(text, rng, pool);
    auto got = kw_protocol::read_receipts(text);
    if (!got) continue;
    ++accepted;
    // What the strict reader accepts, a lenient reader reads the same way.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << text;
    ASSERT_TRUE(doc.is_array()) << text;
    ASSERT_EQ(doc.size(), got->size()) << text;
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ(doc[i]["result"].get<std::string>(), kw_protocol::result_name((*got)[i])) << text;
    }
    auto again = kw_protocol::read_receipts(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got);
  }
  // The run must exercise acceptance too, or it proves little.
  EXPECT_GT(accepted, 100);
}
