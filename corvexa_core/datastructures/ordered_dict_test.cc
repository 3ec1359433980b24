/*
 * Checks that OrderedDict keeps its entry list and its hash index in step. The tests insert,
 * erase, copy and move entries, then compare iteration, which reads the list, with lookups, which
 * go through the index. Both views matter, because a stale index could leave the iteration order
 * looking right.
 */
#include "corvexa_core/datastructures/ordered_dict.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvexa_core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using Dict = OrderedDict<std::string, int>;

std::vector<std::string> keys_of(const Dict& dict) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict) keys.push_back(key);
  return keys;
}

TEST(OrderedDictTest, PuttingAnExistingKeyKeepsItsPlace) {
  Dict dict;
  dict["b"] = 1;
  dict.insert_or_assign("a", 2);
  dict.emplace("c", 3);
  EXPECT_FALSE(dict.insert_or_assign("b", 10).second);
  dict["a"] = 20;
  EXPECT_FALSE(dict.emplace("c", 30).second);  // emplace leaves a present key alone
  EXPECT_THAT(dict, ElementsAre(Pair("b", 10), Pair("a", 20), Pair("c", 3)));
  EXPECT_EQ(dict.size(), 3u);
}

TEST(OrderedDictTest, ErasedKeyIsGoneAndGoesLastWhenPutAgain) {
  Dict dict{{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_EQ(dict.erase("a"), 1u);
  // Erasing an absent key is allowed and reports 0.
  EXPECT_EQ(dict.erase("a"), 0u);
  EXPECT_FALSE(dict.contains("a"));
  EXPECT_EQ(dict.count("a"), 0u);
  EXPECT_EQ(dict.find("a"), dict.end());
  EXPECT_THROW(dict.at("a"), std::out_of_range);
  EXPECT_EQ(dict.at("c"), 3);

  EXPECT_TRUE(dict.emplace("a", 4).second);
  EXPECT_THAT(keys_of(dict), ElementsAre("b", "c", "a"));
  EXPECT_EQ(dict.find("a")->second, 4);

  auto next = dict.erase(dict.find("c"));  // by position: the entry after it comes back
  EXPECT_EQ(next->first, "a");
  EXPECT_FALSE(dict.contains("c"));
  EXPECT_THAT(keys_of(dict), ElementsAre("b", "a"));
}

TEST(OrderedDictTest, LookupsFollowManyChanges) {
  Dict dict;
  for (int i = 0; i < 1000; ++i) dict[std::to_string(i)] = i;
  for (int i = 0; i < 1000; i += 2) dict.erase(std::to_string(i));
  // Of the 500 erased even keys, the 250 multiples of 4 come back at the end, so 500 odd keys plus
  // 250 make 750. Keys such as 2 and 998 are even but not multiples of 4, so they stay absent.
  for (int i = 0; i < 1000; i += 4) dict[std::to_string(i)] = -i;
  ASSERT_EQ(dict.size(), 750u);
  std::vector<std::string> expected;
  for (int i = 1; i < 1000; i += 2) expected.push_back(std::to_string(i));
  for (int i = 0; i < 1000; i += 4) expected.push_back(std::to_string(i));
  EXPECT_EQ(keys_of(dict), expected);
  for (int i = 1; i < 1000; i += 2) EXPECT_EQ(dict.at(std::to_string(i)), i);
  for (int i = 0; i < 1000; i += 4) EXPECT_EQ(dict.at(std::to_string(i)), -i);
  EXPECT_FALSE(dict.contains("2"));
  EXPECT_FALSE(dict.contains("998"));
}

TEST(OrderedDictTest, RepeatedKeyInAListTakesTheLaterValueAtTheFirstPlace) {
  const Dict dict{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_THAT(dict, ElementsAre(Pair("a", 3), Pair("b", 2)));
}

TEST(OrderedDictTest, CopiesAndMovesKeepTheirOwnIndex) {
  Dict original{{"a", 1}, {"b", 2}};
  Dict copy = original;
  copy.erase("a");
  copy["c"] = 3;
  EXPECT_THAT(keys_of(original), ElementsAre("a", "b"));
  EXPECT_EQ(original.at("a"), 1);
  EXPECT_THAT(keys_of(copy), ElementsAre("b", "c"));

  Dict assigned;
  assigned = copy;
  // `assigned` was copied from `copy`, so clearing the source must leave its entries and index
  // intact.
  copy.clear();
  EXPECT_THAT(copy, IsEmpty());
  EXPECT_FALSE(copy.contains("b"));
  EXPECT_EQ(assigned.at("c"), 3);

  Dict moved = std::move(assigned);
  // Erasing and adding after the move shows that the moved index still points at the moved list's
  // entries.
  moved.erase("b");
  moved["d"] = 4;
  EXPECT_THAT(moved, ElementsAre(Pair("c", 3), Pair("d", 4)));
  EXPECT_EQ(moved, (Dict{{"c", 3}, {"d", 4}}));
  EXPECT_FALSE(moved == (Dict{{"d", 4}, {"c", 3}}));  // order counts
}

TEST(OrderedDictTest, ReferencesStayValidWhileTheirEntryStays) {
  Dict dict{{"a", 1}};
  int& a = dict.at("a");
  // Rehashing rearranges the index only; the entries are list nodes that stay where they are, so
  // `a` still refers to the stored value.
  for (int i = 0; i < 100; ++i) dict[std::to_string(i)] = i;  // grows and rehashes the index
  dict.erase("7");
  a = 5;
  EXPECT_EQ(dict.at("a"), 5);
}

}  // namespace
}  // namespace corvexa_core
