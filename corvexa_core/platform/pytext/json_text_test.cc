/*
 * Checks both text forms of JSON values against a table of literals, from scalars to nested
 * containers; the two forms part only for a top-level string.
 */
#include "corvexa_core/platform/pytext/json_text.h"

#include <string>

#include <gtest/gtest.h>

namespace py = corvexa_core::py;

namespace {

using Json = nlohmann::ordered_json;

TEST(JsonTextTest, ReprAndStrAsPythonPrintsTheDecodedValue) {
  // The row 18446744073709551615, the largest uint64_t, fails if unsigned values are routed
  // through int64_t; 2.0 must keep its point although it is whole.
  const struct {
    Json value;
    const char* repr;
    const char* str;
  } cases[] = {
      {Json("it's"), "\"it's\"", "it's"},
      {Json("plain"), "'plain'", "plain"},
      {Json(10), "10", "10"},
      {Json(-3), "-3", "-3"},
      {Json(18446744073709551615ull), "18446744073709551615", "18446744073709551615"},
      {Json(2.0), "2.0", "2.0"},
      {Json(0.1), "0.1", "0.1"},
      {Json(true), "True", "True"},
      {Json(nullptr), "None", "None"},
      {Json::array({1, "a", false, nullptr}), "[1, 'a', False, None]", "[1, 'a', False, None]"},
      {Json::parse(R"({"k": [1, 2.5, {"x": "y"}], "e": {}})"),
       "{'k': [1, 2.5, {'x': 'y'}], 'e': {}}", "{'k': [1, 2.5, {'x': 'y'}], 'e': {}}"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its JSON text.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(py::json_repr(c.value), c.repr);
    EXPECT_EQ(py::json_str(c.value), c.str);
  }
}

}  // namespace
