/*
 * Fixes how a CovrexaConfig may be built and read back. Compile-time assertions settle which
 * argument kinds and counts are accepted, and the runtime tests check defaults, positional order,
 * the dpi conversion and the dictionary form. A Dpi is tried both alone and as a configuration
 * field, because the conversion runs while the configuration is being built and can throw there.
 * The error types get the same two-step treatment: assertions on their inheritance, then a test
 * that real handlers catch or pass them.
 */
#include "corvexa_core/corvexa/covrexa_config.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "corvexa_core/corvexa/errors.h"
#include "corvexa_core/platform/pytext/errors.h"

namespace corvexa_core {
namespace {

// Whether CovrexaConfig{args...} compiles: the refusals of wrong argument
// kinds and counts happen in the compiler.
template <class... Args>
concept Buildable = requires(Args... args) {
  // Inside a requires expression an ill-formed construction yields false instead of stopping the
  // build, which is what lets the refusals below be asserted. Braces also rule out narrowing
  // conversions.
  CovrexaConfig{args...};
};

using S = const char*;
using None = std::nullopt_t;
static_assert(Buildable<>);
static_assert(Buildable<S, S, S, S, S, S, S, S, S, bool, int>);        // eleven, in order
static_assert(!Buildable<S, S, S, S, S, S, S, S, S, bool, int, int>);  // a twelfth
static_assert(Buildable<S, S, None>);                                  // a credential may be none
static_assert(!Buildable<None>);                                       // extractor_type may not
static_assert(!Buildable<S, None>);                                    // nor the region
static_assert(!Buildable<S, S, S, S, S, S, S, S, None>);               // nor token_log_file
static_assert(!Buildable<S, S, int>);                                  // a credential is text
static_assert(std::is_constructible_v<Dpi, double>);
// true and false count as numbers; the conversion test below expects 1 and 0.
static_assert(std::is_constructible_v<Dpi, bool>);
static_assert(!std::is_constructible_v<Dpi, std::string>);  // "300" is refused
static_assert(!std::is_constructible_v<Dpi, const char*>);
// Neither null form converts, so a dpi cannot be left "none" the way a credential can.
static_assert(!std::is_constructible_v<Dpi, std::nullptr_t>);
static_assert(!std::is_constructible_v<Dpi, std::nullopt_t>);

// is_base_of also holds for inaccessible bases, so these lines alone do not prove that a handler
// for the base works; the last test throws the errors to show it.
static_assert(std::is_base_of_v<CovrexaError, ConfigurationError>);
static_assert(std::is_base_of_v<CovrexaError, ProcessingError>);
static_assert(std::is_base_of_v<CovrexaError, ValidationError>);
static_assert(!std::is_base_of_v<ProcessingError, ValidationError>);
static_assert(!std::is_base_of_v<ValidationError, ProcessingError>);
static_assert(!std::is_base_of_v<ConfigurationError, ValidationError>);

// An unset credential is nullopt, which is distinct from the empty text that TextsAreStoredAsGiven
// passes in.
TEST(CovrexaConfigTest, DefaultsAreTheDocumentedOnes) {
  const CovrexaConfig config;
  EXPECT_EQ(config.extractor_type, "aws");
  EXPECT_EQ(config.extractor_region, "us-east-1");
  EXPECT_EQ(config.openai_api_key, std::nullopt);
  EXPECT_EQ(config.aws_access_key_id, std::nullopt);
  EXPECT_EQ(config.aws_secret_access_key, std::nullopt);
  EXPECT_EQ(config.gemini_api_key, std::nullopt);
  EXPECT_EQ(config.mathpix_app_id, std::nullopt);
  EXPECT_EQ(config.mathpix_app_key, std::nullopt);
  EXPECT_EQ(config.token_log_file, "llm_token_usage.log");
  EXPECT_FALSE(config.enable_llm_token_logging);
  EXPECT_EQ(config.dpi, 150);
}

TEST(CovrexaConfigTest, PositionalValuesFollowTheSettingOrder) {
  // Each value differs from the others and from its default, so two swapped settings or an ignored
  // argument would change the dump.
  const CovrexaConfig config{"mathpix", "eu-west-1", "k1",      "k2", "k3", "k4",
                             "k5",      "k6",        "log.txt", true, 300};
  EXPECT_EQ(config.to_dict().dump(),
            R"({"extractor_type":"mathpix","extractor_region":"eu-west-1",)"
            R"("openai_api_key":"k1","aws_access_key_id":"k2","aws_secret_access_key":"k3",)"
            R"("gemini_api_key":"k4","mathpix_app_id":"k5","mathpix_app_key":"k6",)"
            R"("token_log_file":"log.txt","dpi":300})");
  // Checked on its own because the dictionary leaves this setting out.
  EXPECT_TRUE(config.enable_llm_token_logging);
}

TEST(CovrexaConfigTest, DpiIsConvertedTowardZero) {
  struct Case {
    Dpi given;
    int stored;
  };
  // Negative and boundary values carry the rule: -1.5 gives -1 where rounding down would give -2,
  // and 2147483647.9 is above the largest int yet fits once its fraction is dropped, so the range
  // must be judged on the truncated value.
  const Case cases[] = {
      {300.7, 300}, {-1.5, -1},        {true, 1},           {false, 0},
      {0.9999, 0},  {int64_t{72}, 72}, {uint8_t{200}, 200}, {2147483647.9, 2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(c.given.value(), c.stored);
  EXPECT_EQ((CovrexaConfig{.dpi = 300.7}).dpi, 300);
}

TEST(CovrexaConfigTest, DpiRefusesValuesWithoutAnInteger) {
  EXPECT_THROW(Dpi(std::nan("")), py::ValueError);
  EXPECT_THROW(Dpi(std::numeric_limits<double>::infinity()), std::overflow_error);
  EXPECT_THROW(Dpi(-std::numeric_limits<double>::infinity()), std::overflow_error);
  // 1e12 and 2^40 (1099511627776) are whole numbers, but beyond the int limit of 2147483647.
  EXPECT_THROW(Dpi(1e12), std::overflow_error);
  EXPECT_THROW(Dpi(int64_t{1} << 40), std::overflow_error);
  // 2^63 is one more than int64_t can hold; passing it through that type would turn it negative.
  EXPECT_THROW(Dpi(uint64_t{1} << 63), std::overflow_error);
  try {
    // The throw comes from the initializer itself, so FAIL is reached only if the NaN was
    // accepted.
    CovrexaConfig config{.dpi = std::nan("")};
    FAIL() << "built a configuration with a NaN dpi: " << config.dpi;
  } catch (const py::ValueError& e) {
    EXPECT_STREQ(e.what(), "cannot convert float NaN to integer");
  }
}

TEST(CovrexaConfigTest, TextsAreStoredAsGiven) {
  // Designated initializers must keep the declaration order of the fields; the ones skipped here
  // take their defaults.
  const CovrexaConfig config{.extractor_type = "", .openai_api_key = "", .token_log_file = " x "};
  EXPECT_EQ(config.extractor_type, "");
  // Compared with an optional holding "", since an empty key must not turn into nullopt.
  EXPECT_EQ(config.openai_api_key, std::optional<std::string>(""));
  EXPECT_EQ(config.token_log_file, " x ");
}

TEST(CovrexaConfigTest, ToDictHasTenEntriesAndFollowsChanges) {
  CovrexaConfig config;
  nlohmann::ordered_json dict = config.to_dict();
  // ordered_json dumps keys in insertion order, so this comparison fixes the order of the entries
  // as well as their values.
  EXPECT_EQ(dict.dump(),
            R"({"extractor_type":"aws","extractor_region":"us-east-1","openai_api_key":null,)"
            R"("aws_access_key_id":null,"aws_secret_access_key":null,"gemini_api_key":null,)"
            R"("mathpix_app_id":null,"mathpix_app_key":null,)"
            R"("token_log_file":"llm_token_usage.log","dpi":150})");
  EXPECT_FALSE(dict.contains("enable_llm_token_logging"));
  dict["dpi"] = 1;  // a fresh object
  EXPECT_EQ(config.dpi, 150);
  config.dpi = 300;
  // The dictionary is built from the fields at the time of the call, so the new dpi shows.
  EXPECT_EQ(config.to_dict()["dpi"], 300);
}

TEST(CovrexaErrorTest, BaseCatchesEachKindAndSiblingsStayApart) {
  auto caught_as_base = [](auto error) {
    try {
      // The generic parameter keeps the concrete error type, so a derived error is thrown and the
      // handler has to match it through its base.
      throw error;
    } catch (const CovrexaError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(caught_as_base(ConfigurationError("c")), "c");
  EXPECT_EQ(caught_as_base(ProcessingError("p")), "p");
  EXPECT_EQ(caught_as_base(ValidationError("PDF path must be a non-empty string")),
            "PDF path must be a non-empty string");

  bool processing_handler_ran = false;
  try {
    // The inner handler must let the sibling type pass; the outer one then absorbs it, as an
    // escaping exception would fail the test by itself.
    try {
      throw ValidationError("v");
    } catch (const ProcessingError&) {
      processing_handler_ran = true;
    }
  } catch (const ValidationError&) {
  }
  EXPECT_FALSE(processing_handler_ran);
}

}  // namespace
}  // namespace corvexa_core
