/*
 * Checks json_dumps() against exact expected text. Most cases are JSON text that is parsed into an
 * ordered value and dumped again, so number types, key order and escapes pass through the parser
 * first. Values that JSON text cannot express, namely non-finite floats and binary data, are built
 * directly in C++. Other tests cover narrower indents and the error path.
 */
#include "corvexa_core/platform/pytext/json_dump.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "corvexa_core/platform/pytext/errors.h"

namespace corvexa_core::py {
namespace {

using nlohmann::ordered_json;

// `name` appears only in the failure message, to tell which row of the table broke.
struct DumpCase {
  const char* name;
  std::string input;  // JSON text, parsed with key order kept
  std::string expected;
};

// Expected texts are json.dumps(json.loads(input), indent=4, ensure_ascii=False).
TEST(JsonDumpsTest, MatchesPythonLayout) {
  // The scalars sit on both sides of the points where the float format changes: 1e15 is written
  // out in full but 1e16 with an exponent, and 0.0001 in full but 1e-05 with an exponent. The
  // largest uint64_t exercises the unsigned branch. The expected text for "strings" is an ordinary
  // literal, not a raw one, because it must contain the actual 0x7F byte, which is left unescaped.
  const DumpCase cases[] = {
      {"scalars",
       R"([5.0, 2.5, 0.0, -0.0, 1e16, 1e15, 1e-05, 0.0001, 66.66666666666667, 1.5e16,
           1.2345e-05, 1e100, 0, -7, 9223372036854775807, 18446744073709551615, true, false,
           null])",
       R"([
    5.0,
    2.5,
    0.0,
    -0.0,
    1e+16,
    1000000000000000.0,
    1e-05,
    0.0001,
    66.66666666666667,
    1.5e+16,
    1.2345e-05,
    1e+100,
    0,
    -7,
    9223372036854775807,
    18446744073709551615,
    true,
    false,
    null
])"},
      {"empties", R"({"list": [], "map": {}, "nested": [[], {}, [[]], {"a": {}}]})",
       R"({
    "list": [],
    "map": {},
    "nested": [
        [],
        {},
        [
            []
        ],
        {
            "a": {}
        }
    ]
})"},
      {"strings",
       R"(["plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", "\u0000\u0001\u001f\u007f",
           "café 日本 नमस्ते 😀", "\u2028\u2029\u0085"])",
       "[\n"
       "    \"plain\",\n"
       "    \"quote \\\" backslash \\\\ slash /\",\n"
       "    \"\\b\\f\\n\\r\\t\",\n"
       "    \"\\u0000\\u0001\\u001f\x7f\",\n"
       "    \"café 日本 नमस्ते 😀\",\n"
       "    \"\u2028\u2029\u0085\"\n"
       "]"},
      {"key order",
       R"({"zeta": 1, "alpha": 2, "mid": {"y": true, "b": null}, "quoted \"key\"\n": "v"})",
       R"({
    "zeta": 1,
    "alpha": 2,
    "mid": {
        "y": true,
        "b": null
    },
    "quoted \"key\"\n": "v"
})"},
      {"deep",
       R"({"class": "10", "questions": [{"qid": "Q1", "max_marks": 5.0, "rubric": [
           {"statement": "Names \u03c0", "mark": 2.5, "is_fulfilled": false},
           {"statement": "x", "mark": 1e16, "is_fulfilled": true}], "student_answer": ""},
           {"qid": "Q2", "rubric": []}], "levels": [[[[[1, {"k": [2.0]}]]]]]})",
       R"({
    "class": "10",
    "questions": [
        {
            "qid": "Q1",
            "max_marks": 5.0,
            "rubric": [
                {
                    "statement": "Names π",
                    "mark": 2.5,
                    "is_fulfilled": false
                },
                {
                    "statement": "x",
                    "mark": 1e+16,
                    "is_fulfilled": true
                }
            ],
            "student_answer": ""
        },
        {
            "qid": "Q2",
            "rubric": []
        }
    ],
    "levels": [
        [
            [
                [
                    [
                        1,
                        {
                            "k": [
                                2.0
                            ]
                        }
                    ]
                ]
            ]
        ]
    ]
})"},
      {"top-level text", R"("top")", R"("top")"},
      {"top-level empty list", "[]", "[]"},
  };
  for (const DumpCase& c : cases) {
    // A mismatch does not stop the loop, so one run reports all the failing rows.
    EXPECT_EQ(json_dumps(ordered_json::parse(c.input)), c.expected) << c.name;
  }
}

TEST(JsonDumpsTest, NonFiniteFloatsAsPython) {
  const double inf = std::numeric_limits<double>::infinity();
  // The parser accepts no NaN or infinity, so the array comes from an initializer list.
  const ordered_json value = {std::numeric_limits<double>::quiet_NaN(), inf, -inf};
  EXPECT_EQ(json_dumps(value), "[\n    NaN,\n    Infinity,\n    -Infinity\n]");
}

TEST(JsonDumpsTest, OtherIndentWidths) {
  const ordered_json value = ordered_json::parse(R"({"a": [1, 2]})");
  EXPECT_EQ(json_dumps(value, 2), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
  // An indent of 0 removes the spaces but keeps the line breaks; it does not give a one-line form.
  EXPECT_EQ(json_dumps(value, 0), "{\n\"a\": [\n1,\n2\n]\n}");
}

TEST(JsonDumpsTest, BinaryHasNoJsonForm) {
  // The inner pair starts with a string, so nlohmann makes an object with the member "data". The
  // binary value is thus one level down, and its exception has to pass through the recursion.
  const ordered_json value = {{"data", ordered_json::binary({1, 2, 3})}};
  EXPECT_THROW(json_dumps(value), TypeError);
}

}  // namespace
}  // namespace corvexa_core::py
