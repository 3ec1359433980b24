// The reply type the client tests parse: one text field, "verdict".
#ifndef CORVEXA_CORE_PLATFORM_OPENAI_VERDICT_TEST_H_
#define CORVEXA_CORE_PLATFORM_OPENAI_VERDICT_TEST_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace openai_testing {

// Holds a parsed reply; the static members supply the schema's name, the schema and the parser for
// it.
struct Verdict {
  std::string verdict;

  static std::string_view schema_name() { return "Verdict"; }
  static nlohmann::ordered_json json_schema() {
    return nlohmann::ordered_json::parse(R"({"additionalProperties": false,
      "properties": {"verdict": {"title": "Verdict", "type": "string"}},
      "required": ["verdict"], "title": "Verdict", "type": "object"})");
  }
  // A missing "verdict" makes at() throw and a value that is not a string makes get() throw; extra
  // members are ignored.
  static Verdict from_json(const nlohmann::json& reply) {
    return Verdict{reply.at("verdict").get<std::string>()};
  }
};

}  // namespace openai_testing

#endif  // CORVEXA_CORE_PLATFORM_OPENAI_VERDICT_TEST_H_
