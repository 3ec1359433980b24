/*
 * Checks the public tokenizer interface against token ids recorded from the reference tokenizer,
 * and its errors, shared instances and use from several threads. The fixture files are read once
 * each and serve both encodings, through a test parameter that carries the encoding's name. Tests
 * that need no reference ids state a property instead, such as which error is thrown or how many
 * ids a long run may give.
 */
#include "corvexa_core/platform/tiktoken/tiktoken.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corvexa_core/platform/pytext/errors.h"

namespace corvexa_core::tiktoken {
namespace {

using ::testing::HasSubstr;

// One text with the ids expected from both encodings. The ids are present even for a refused text,
// because encode_ordinary still has to give them.
struct FixtureCase {
  std::string text;
  std::vector<std::string> refused;  // encodings whose encode refuses the text
  std::vector<Rank> cl100k_base;
  std::vector<Rank> o200k_base;
};

std::vector<FixtureCase> load_fixture(const char* path) {
  std::ifstream in(path);
  // Only records the failure and names the path; the parse below then throws on a stream that
  // could not be opened.
  EXPECT_TRUE(in) << path;
  const nlohmann::json json = nlohmann::json::parse(in);
  std::vector<FixtureCase> out;
  for (const auto& entry : json) {
    // `at` throws when a key is missing, so an incomplete entry fails the test instead of passing
    // with empty ids.
    out.push_back({entry.at("text").get<std::string>(),
                   entry.at("refused").get<std::vector<std::string>>(),
                   entry.at("cl100k_base").get<std::vector<Rank>>(),
                   entry.at("o200k_base").get<std::vector<Rank>>()});
  }
  return out;
}

// Token ids that the reference tokenizer gave (scripts/tiktoken-fixture.mjs):
// encode's, or encode_ordinary's for a text that encode refuses.
const std::vector<FixtureCase>& fixture() {
  // Read on the first call and kept, so the runs for both encodings share one parsed copy.
  static const std::vector<FixtureCase> cases = load_fixture(TIKTOKEN_FIXTURE);
  return cases;
}

// The same for texts of characters assigned in Unicode 15.0, 15.1 and 16.0
// (scripts/tiktoken-unicode-fixture.mjs).
const std::vector<FixtureCase>& unicode_fixture() {
  static const std::vector<FixtureCase> cases = load_fixture(TIKTOKEN_UNICODE_FIXTURE);
  return cases;
}

void expect_reference_ids(const std::vector<FixtureCase>& cases, const char* name) {
  const Encoding& encoding = get_encoding(name);
  for (const FixtureCase& c : cases) {
    // Cuts the trace to 80 bytes, so that a failure on a long text stays readable.
    SCOPED_TRACE(c.text.substr(0, 80));
    // The string_view makes this compare characters; two const char* would be compared by address.
    const std::vector<Rank>& expected =
        name == std::string_view("cl100k_base") ? c.cl100k_base : c.o200k_base;
    // Runs for every case, refused or not, since encode_ordinary takes special-token texts as
    // plain text.
    EXPECT_EQ(encoding.encode_ordinary(c.text), expected);
    if (std::find(c.refused.begin(), c.refused.end(), name) != c.refused.end()) {
      EXPECT_THROW(encoding.encode(c.text), py::ValueError);
    } else {
      EXPECT_EQ(encoding.encode(c.text), expected);
    }
  }
}

const std::vector<Rank>& expected_ids(const FixtureCase& c, std::string_view encoding) {
  return encoding == "cl100k_base" ? c.cl100k_base : c.o200k_base;
}

class FixtureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureTest, MatchesReferenceTokenizer) {
  EXPECT_EQ(get_encoding(GetParam()).name(), GetParam());
  // An empty fixture would make the loop below pass without checking anything, so a least number
  // of cases is required first.
  ASSERT_GE(fixture().size(), 20u);
  expect_reference_ids(fixture(), GetParam());
}

TEST_P(FixtureTest, MatchesReferenceTokenizerOnRecentUnicode) {
  ASSERT_GE(unicode_fixture().size(), 200u);
  expect_reference_ids(unicode_fixture(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Encodings, FixtureTest, ::testing::Values("cl100k_base", "o200k_base"));

TEST(EncodeTest, RefusesEverySpecialTokenButEncodeOrdinaryTakesIt) {
  const struct {
    const char* encoding;
    const char* special;
  } cases[] = {
      {"cl100k_base", "<|endoftext|>"},   {"cl100k_base", "<|fim_prefix|>"},
      {"cl100k_base", "<|fim_middle|>"},  {"cl100k_base", "<|fim_suffix|>"},
      {"cl100k_base", "<|endofprompt|>"}, {"o200k_base", "<|endoftext|>"},
      {"o200k_base", "<|endofprompt|>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + c.special);
    const Encoding& encoding = get_encoding(c.encoding);
    // The special token stands between ordinary words, so the refusal has to come from a search
    // inside the text and not from a match of the whole text.
    const std::string text = std::string("before ") + c.special + " after";
    try {
      encoding.encode(text);
      // ADD_FAILURE does not leave the test, so the remaining encodings and tokens are still
      // tried.
      ADD_FAILURE() << "no error";
    } catch (const py::ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string("disallowed special token '") + c.special + "'"));
    }
    const std::vector<Rank> ids = encoding.encode_ordinary(text);
    EXPECT_GT(ids.size(), 3u);
  }
}

TEST(EncodeTest, NamesTheLeftmostSpecialToken) {
  try {
    // <|endoftext|> comes first in the encoding's list of special tokens but second in this text,
    // so the error must follow the position in the text and not the order of the list.
    get_encoding("cl100k_base").encode("x <|endofprompt|> y <|endoftext|>");
    FAIL() << "no error";
  } catch (const py::ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("disallowed special token '<|endofprompt|>'"));
  }
}

TEST(EncodeTest, TextsNearSpecialTokensAreOrdinary) {
  const Encoding& encoding = get_encoding("o200k_base");
  // "<|fim_prefix|>" is special in cl100k_base but not in o200k_base, so here it is ordinary text
  // like the incomplete forms.
  for (const char* text : {"<|", "<|endoftext", "<|fim_prefix|>", "<| endoftext|>", "|>"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encoding.encode(text), encoding.encode_ordinary(text));
  }
}

TEST(EncodeTest, RefusesInvalidUtf8) {
  // The last case gives its length, because a string built from a plain literal would end at the
  // NUL and lose the invalid byte after it.
  const std::string cases[] = {
      "\xff",
      "abc\x80",
      "caf\xc3",           // cut-off sequence
      "\xc0\xaf",          // overlong '/'
      "\xe0\x80\xaf",      // overlong
      "\xed\xa0\x80",      // surrogate U+D800
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "ok \xe2\x82 then",  // cut-off in the middle
      std::string("a\0\xfe", 3),
  };
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    const Encoding& encoding = get_encoding(name);
    for (const std::string& text : cases) {
      // PrintToString escapes the bytes, which could not be shown as text in a failure message.
      SCOPED_TRACE(testing::PrintToString(text));
      EXPECT_THROW(encoding.encode(text), py::ValueError);
      EXPECT_THROW(encoding.encode_ordinary(text), py::ValueError);
    }
  }
}

TEST(EncodeTest, NulAndControlBytesAreText) {
  const Encoding& encoding = get_encoding("cl100k_base");
  // The length of 4 keeps the NUL and what follows it; without it the text would be just "a".
  const std::vector<Rank> ids = encoding.encode(std::string("a\0b\x01", 4));
  EXPECT_FALSE(ids.empty());
}

TEST(EncodeTest, HugeRunsOfOneClassEncode) {
  // One pattern match spans the whole run: exercises the long-piece merge and
  // the matcher's stack.
  const Encoding& encoding = get_encoding("o200k_base");
  for (const std::string& text :
       {std::string(1 << 18, ' '), std::string(1 << 18, 'z'), std::string(1 << 18, '!') + "x"}) {
    const std::vector<Rank> ids = encoding.encode(text);
    EXPECT_FALSE(ids.empty());
    // Fewer ids than bytes shows that the long run was merged and not given out byte by byte.
    EXPECT_LT(ids.size(), text.size());
  }
}

TEST(EncodeTest, RunsOfMebibytesEncodeWithoutError) {
  // Far past what a backtracking matcher's limits allow; every run merges
  // at least into pairs.
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    const Encoding& encoding = get_encoding(name);
    // 5 << 18 is 1,310,720 bytes. The "x" leaves the last space to the next piece, and the leading
    // newline is cut off from the tabs, so these runs also meet a piece boundary.
    for (const std::string& text : {std::string(5 << 18, ' ') + "x",
                                    "\n" + std::string(5 << 18, '\t'), std::string(5 << 18, 'q')}) {
      SCOPED_TRACE(std::string(name) + " " + text.substr(0, 2));
      std::vector<Rank> ids;
      EXPECT_NO_THROW(ids = encoding.encode(text));
      EXPECT_FALSE(ids.empty());
      // For the run of 'q' this allows 655,361 ids: one for every two bytes, and one to spare for
      // an odd byte or a short neighbouring piece.
      EXPECT_LE(ids.size(), text.size() / 2 + 1);
    }
  }
}

TEST(GetEncodingTest, SharesOneInstance) {
  // Compares addresses: a second call has to return the same object, not an equal one.
  // EncodingForModelTest relies on this when it compares encodings by address.
  EXPECT_EQ(&get_encoding("cl100k_base"), &get_encoding("cl100k_base"));
  EXPECT_NE(&get_encoding("cl100k_base"), &get_encoding("o200k_base"));
}

TEST(GetEncodingTest, RefusesUnknownNames) {
  // Names must match exactly, so another case or a trailing space is refused as well.
  for (const char* name : {"p50k_base", "gpt2", "", "CL100K_BASE", "cl100k_base "}) {
    SCOPED_TRACE(name);
    try {
      get_encoding(name);
      ADD_FAILURE() << "no error";
    } catch (const py::ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string("Unknown encoding ") + name));
    }
  }
}

TEST(EncodingForModelTest, MapsByTableThenPrefix) {
  const struct {
    const char* model;
    const char* encoding;
  } cases[] = {
      {"gpt-5-mini-2025-08-07", "o200k_base"},  // exact
      {"gpt-4o", "o200k_base"},
      {"gpt-4", "cl100k_base"},
      {"gpt-3.5-turbo", "cl100k_base"},
      {"text-embedding-3-small", "cl100k_base"},
      {"o1", "o200k_base"},
      {"gpt-5-mini-2026-01-01", "o200k_base"},  // prefixes
      {"gpt-4o-2099-01-01", "o200k_base"},
      {"gpt-4-0409", "cl100k_base"},
      {"gpt-4.1-nano-2099", "o200k_base"},
      {"o4-mini-2099", "o200k_base"},
      {"chatgpt-4o-2099", "o200k_base"},
      {"gpt-35-turbo-0613", "cl100k_base"},
      {"ft:gpt-4o-mini:org::id", "o200k_base"},
      {"ft:gpt-4:org::id", "cl100k_base"},
      {"ft:gpt-3.5-turbo:org::id", "cl100k_base"},
      {"ft:davinci-002:org::id", "cl100k_base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // The same address means the same encoding, since get_encoding keeps one instance per name.
    EXPECT_EQ(&encoding_for_model(c.model), &get_encoding(c.encoding));
  }
}

TEST(EncodingForModelTest, UnknownModelIsKeyError) {
  // "gpt-5x" and "GPT-4O" come close to known ids, but a near match or another case must not be
  // enough.
  for (const char* model : {"", "gpt-6", "claude-3", "GPT-4O", "gpt-5x"}) {
    SCOPED_TRACE(model);
    try {
      encoding_for_model(model);
      ADD_FAILURE() << "no error";
    } catch (const py::KeyError& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string("Could not automatically map ") + model +
                                      " to a tokeniser"));
    }
  }
}

TEST(EncodingForModelTest, ModelOfAnUnshippedEncodingIsValueError) {
  // These ids are known, so the error is not the KeyError of an unknown model; it is the
  // ValueError for an encoding that get_encoding does not offer.
  EXPECT_THROW(encoding_for_model("text-davinci-003"), py::ValueError);
  EXPECT_THROW(encoding_for_model("gpt2"), py::ValueError);
}

TEST(ConcurrencyTest, ThreadsLoadAndEncodeAlike) {
  // Started together, the threads race for the first load of each encoding.
  const std::vector<FixtureCase>& cases = fixture();
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread appends only to its own element and needs no
  // lock.
  std::vector<std::vector<std::vector<Rank>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const char* names[] = {"cl100k_base", "o200k_base"};
      for (int round = 0; round < 3; ++round) {
        for (const FixtureCase& c : cases) {
          // Even threads begin with cl100k_base and odd ones with o200k_base, and each switches
          // every round: thread 1 uses o200k_base, cl100k_base, o200k_base.
          results[t].push_back(get_encoding(names[(t + round) % 2]).encode_ordinary(c.text));
        }
      }
    });
  }
  // The results may be read only after every thread has ended.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    // `i` runs through the rounds and cases in the order in which the thread appended its results,
    // so each is compared with its own text and encoding.
    size_t i = 0;
    for (int round = 0; round < 3; ++round) {
      const char* name = (t + round) % 2 == 0 ? "cl100k_base" : "o200k_base";
      for (const FixtureCase& c : cases) {
        EXPECT_EQ(results[t][i++], expected_ids(c, name)) << "thread " << t;
      }
    }
  }
}

}  // namespace
}  // namespace corvexa_core::tiktoken
