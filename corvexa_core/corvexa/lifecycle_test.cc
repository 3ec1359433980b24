// Construction, configure(), the readiness guard and the configuration summary.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/corvexa/internal/facade_test_fixture.h"
#include "corvexa_core/exam_setter/exam_setter.h"
#include "corvexa_core/model_broker/model_broker.h"
#include "corvexa_core/ocr_extractor/extractor_client.h"
#include "corvexa_core/script_marker/script_marker.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::testing {
namespace {

using testing_support::StdoutCapture;

// Text that _validate_configured() throws both before the first configure() and after a failed
// one. A facade that was configured but has since lost a component gives a different message,
// checked in the last LifecycleTest.
constexpr char kNotConfigured[] = "Corvexa is not configured. Call configure() first.";

// The message of the ConfigurationError that configure() throws.
std::string configure_error(Corvexa& facade, std::shared_ptr<CovrexaConfig> config) {
  // Catches only ConfigurationError, so an exception of another type escapes the helper and fails
  // the calling test.
  try {
    facade.configure(std::move(config));
  } catch (const ConfigurationError& e) {
    return e.what();
  }
  // Stands in for a message when nothing was thrown, so a caller comparing the text or its prefix
  // fails with a readable value.
  return "(no error)";
}

// Keeps an unset variable apart from an empty one: getenv's null becomes "(unset)", while a
// variable set to "" comes back as "". The export tests depend on that difference.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "(unset)" : value;
}

class LifecycleTest : public FacadeTest {};

TEST_F(LifecycleTest, NewFacadeIsEmptyAndNotReady) {
  Corvexa facade;
  EXPECT_EQ(facade.config, nullptr);
  EXPECT_FALSE(facade.is_configured);
  EXPECT_EQ(facade.model_broker, nullptr);
  EXPECT_EQ(facade.extractor_client, nullptr);
  EXPECT_EQ(facade.exam_setter, nullptr);
  EXPECT_EQ(facade.script_marker, nullptr);
  EXPECT_EQ(facade.current_question_paper, nullptr);
  // The summary has to start as an empty object; a default-constructed JSON value would dump as
  // "null" instead.
  EXPECT_EQ(facade.last_processing_summary.dump(), "{}");
  EXPECT_FALSE(facade.is_ready());
  EXPECT_EQ(facade.get_configuration_summary().dump(), R"({"status":"not_configured"})");
  try {
    facade._validate_configured();
    // FAIL() records the failure and returns from the test body. It does not throw, so the catch
    // below cannot swallow it.
    FAIL();
  } catch (const ConfigurationError& e) {
    EXPECT_STREQ(e.what(), kNotConfigured);
  }
}

TEST_F(LifecycleTest, ConfigureBuildsAndSharesTheComponents) {
  Corvexa facade;
  auto config = make_config();
  // Capture starts before configure(), so the comparison below covers its complete output, in
  // order.
  StdoutCapture out;
  facade.configure(config);
  EXPECT_EQ(out.take(), kConfiguredLines);
  EXPECT_TRUE(facade.is_configured);
  EXPECT_TRUE(facade.is_ready());
  EXPECT_NO_THROW(facade._validate_configured());
  EXPECT_EQ(facade.config, config);  // the caller's object, not a copy
  // These four checks compare pointers, so both handlers must hold the facade's own broker and
  // client. A separate object with equal settings would fail.
  EXPECT_EQ(facade.exam_setter->model_broker, facade.model_broker);
  EXPECT_EQ(facade.exam_setter->extractor_client, facade.extractor_client);
  EXPECT_EQ(facade.script_marker->model_broker, facade.model_broker);
  EXPECT_EQ(facade.script_marker->extractor_client, facade.extractor_client);
  EXPECT_EQ(facade.model_broker->token_log_file, dir + "/tokens.log");
  EXPECT_FALSE(facade.model_broker->is_logging_enabled);
  EXPECT_EQ(facade.model_broker->max_concurrent_requests, 5);
  EXPECT_EQ(facade.model_broker->requests_per_minute, 50);
  EXPECT_EQ(facade.extractor_client->extractor_type(), "aws");
  EXPECT_EQ(facade.extractor_client->region(), "us-east-1");
  EXPECT_EQ(facade.extractor_client->dpi(), 150);
  // Comparing the dumped text pins the key order as well as the values, so adding or moving a
  // summary key breaks this check. The directory is pasted in unescaped, which works as long as
  // its path holds no character that JSON would escape.
  EXPECT_EQ(facade.get_configuration_summary().dump(),
            R"({"status":"configured","extractor_type":"aws","extractor_region":"us-east-1",)"
            R"("token_log_file":")" +
                dir + R"(/tokens.log","dpi":150,"ready":true,"has_question_paper":false})");
}

TEST_F(LifecycleTest, SettingsReachTheComponents) {
  Corvexa facade;
  auto config = make_config();
  config->extractor_type = "mathpix";
  config->extractor_region = "eu-central-1";
  config->mathpix_app_key = "mathpix-key";
  config->enable_llm_token_logging = true;
  // A fractional dpi reaches the client truncated, not rounded: 300.7 becomes 300 below, where
  // rounding would give 301.
  config->dpi = 300.7;
  StdoutCapture out;
  facade.configure(config);
  std::string expected = kConfiguredLines;
  // Only the first "aws" in the expected lines is replaced, the one naming the extractor type. If
  // the text were missing, find() would return npos and replace() would throw std::out_of_range.
  expected.replace(expected.find("aws"), 3, "mathpix");
  EXPECT_EQ(out.take(), expected);
  EXPECT_EQ(facade.extractor_client->extractor_type(), "mathpix");
  EXPECT_EQ(facade.extractor_client->region(), "eu-central-1");
  EXPECT_EQ(facade.extractor_client->dpi(), 300);
  EXPECT_TRUE(facade.model_broker->is_logging_enabled);
  EXPECT_EQ(env("MATHPIX_APP_KEY"), "mathpix-key");
}

TEST_F(LifecycleTest, ConfigureRefusesANullConfiguration) {
  Corvexa facade;
  StdoutCapture out;
  // The null check comes before any output and before any state changes, so the facade still
  // reports not_configured instead of configuration_failed.
  EXPECT_EQ(configure_error(facade, nullptr),
            "Failed to configure Corvexa: config must be an instance of CovrexaConfig");
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(facade.get_configuration_summary().dump(), R"({"status":"not_configured"})");

  // On a configured facade the earlier settings stay, reported as failed.
  facade.configure(make_config());
  // Discards the lines of the successful configure(), so the empty result expected below speaks
  // for the refused call alone.
  out.take();
  EXPECT_EQ(configure_error(facade, nullptr),
            "Failed to configure Corvexa: config must be an instance of CovrexaConfig");
  EXPECT_EQ(out.take(), "");
  const Json summary = facade.get_configuration_summary();
  // The earlier configuration is still held, hence the aws extractor type, but the failed call has
  // cleared readiness. A fresh facade given the same null stays at not_configured.
  EXPECT_EQ(summary["status"], "configuration_failed");
  EXPECT_EQ(summary["extractor_type"], "aws");
  EXPECT_EQ(summary["ready"], false);
  EXPECT_FALSE(facade.is_ready());
}

TEST_F(LifecycleTest, CredentialsAreExportedOnlyIntoUnsetOrEmptyVariables) {
  // Sets up the three starting states the export has to tell apart: unset, set but empty, and set
  // to a value. The first two take the configured credential; the third keeps its own.
  unsetenv("OPENAI_API_KEY");
  setenv("AWS_ACCESS_KEY_ID", "", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "from-environment", 1);
  auto config = make_config();
  config->openai_api_key = "sk-configured";
  config->aws_access_key_id = "AKIA-configured";
  config->aws_secret_access_key = "configured-secret";
  config->gemini_api_key = "";  // empty: exported nowhere
  Corvexa facade;
  StdoutCapture out;
  facade.configure(config);
  EXPECT_EQ(out.take(), kConfiguredLines);
  EXPECT_EQ(env("OPENAI_API_KEY"), "sk-configured");
  EXPECT_EQ(env("AWS_ACCESS_KEY_ID"), "AKIA-configured");
  EXPECT_EQ(env("AWS_SECRET_ACCESS_KEY"), "from-environment");  // the environment wins
  EXPECT_EQ(env("GEMINI_API_KEY"), "(unset)");
  EXPECT_EQ(env("MATHPIX_APP_ID"), "(unset)");
}

// Relies on OPENAI_API_KEY already being sk-test-key when the body starts; the configured key must
// not replace it.
TEST_F(LifecycleTest, TheEnvironmentKeyWinsOverTheConfiguredOne) {
  auto config = make_config();
  config->openai_api_key = "sk-configured";
  Corvexa facade;
  StdoutCapture out;
  facade.configure(config);
  EXPECT_EQ(env("OPENAI_API_KEY"), "sk-test-key");
  // The broker's requests carry the environment's key.
  facade.model_broker->generateRefAnswer("What is a force?", Rubric(), "Grade 10", "Physics");
  // ASSERT, not EXPECT, because the next line indexes the first request and must not run when none
  // arrived.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].headers["authorization"], "Bearer sk-test-key");
}

TEST_F(LifecycleTest, WithoutAKeyTheBrokerFailsTwicePrefixed) {
  unsetenv("OPENAI_API_KEY");
  Corvexa facade;
  auto config = make_config();
  StdoutCapture out;
  // Each layer adds its own prefix: the broker step wraps the missing-key text, then configure()
  // wraps that result.
  EXPECT_EQ(configure_error(facade, config),
            "Failed to configure Corvexa: Failed to initialize model broker: "
            "OPENAI_API_KEY environment variable is required");
  // The missing "model broker initialized" line shows that the step stopped midway and that no
  // later step began.
  EXPECT_EQ(out.take(), "Configuring Corvexa...\nInitializing model broker...\n");
  EXPECT_EQ(facade.model_broker, nullptr);
  // The configuration is stored before the broker is built. That is why the summary reports
  // configuration_failed here and not not_configured.
  EXPECT_EQ(facade.config, config);
  EXPECT_FALSE(facade.is_configured);
  EXPECT_EQ(facade.get_configuration_summary()["status"], "configuration_failed");
}

TEST_F(LifecycleTest, FailuresOfEachStepCarryTheirPrefix) {
  // One failing setup: `change` spoils a good configuration, `error` is only the expected start of
  // the message, and `printed` is the complete expected output.
  struct Case {
    const char* what;
    std::function<void(CovrexaConfig&)> change;
    std::string error;
    std::string printed;
  };
  // Output up to a finished broker step. The extractor cases append their own "Initializing ..."
  // line, which is printed with the configured type even when that type is then refused.
  const std::string broker_lines =
      "Configuring Corvexa...\nInitializing model broker...\nmodel broker initialized\n";
  const Case cases[] = {
      {"token log in a missing directory",
       [this](CovrexaConfig& c) { c.token_log_file = dir + "/missing/tokens.log"; },
       "Failed to configure Corvexa: Failed to initialize model broker: ",
       "Configuring Corvexa...\nInitializing model broker...\n"},
      {"extractor type in another case", [](CovrexaConfig& c) { c.extractor_type = "OpenAI"; },
       "Failed to configure Corvexa: Failed to initialize extractor client: ",
       broker_lines + "Initializing OpenAI extractor client...\n"},
      {"dpi zero", [](CovrexaConfig& c) { c.dpi = 0; },
       "Failed to configure Corvexa: Failed to initialize extractor client: ",
       broker_lines + "Initializing aws extractor client...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new facade for each case, so components built in one round cannot satisfy or spoil the
    // checks of the next.
    Corvexa facade;
    auto config = make_config();
    c.change(*config);
    StdoutCapture out;
    const std::string error = configure_error(facade, config);
    // Compares just the prefix, since the cause's wording is left open; the next check requires
    // that some cause text follows it. substr() on a shorter message returns what there is, so
    // "(no error)" fails here without throwing.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_GT(error.size(), c.error.size());
    EXPECT_EQ(out.take(), c.printed);
    EXPECT_FALSE(facade.is_configured);
    EXPECT_EQ(facade.exam_setter, nullptr);
  }
}

// The exam setter reads ./.env whenever it is built; a .env that it cannot
// load makes the last step fail, after the broker and the client are built.
TEST_F(LifecycleTest, AFailingHandlerKeepsWhatWasBuiltBeforeIt) {
  Corvexa facade;  // the facade's own first .env read is done before the file exists
  // The .env path is relative, so the test has to move into its temporary directory. The working
  // directory belongs to the whole process, so it is put back before the results are checked.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  // 1 << 21 is 2,097,152 characters. The variable must exist before configure() runs, because the
  // .env line refers to it by name and so stays short itself.
  setenv("CORVEXA_PROBE_BIG", std::string(size_t{1} << 21, 'x').c_str(), 1);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before configure() reads it.
  std::ofstream(dir + "/.env") << "CORVEXA_PROBE_COPY=${CORVEXA_PROBE_BIG}\n";
  StdoutCapture out;
  const std::string error = configure_error(facade, make_config());
  const std::string printed = out.take();
  std::filesystem::current_path(previous);
  unsetenv("CORVEXA_PROBE_BIG");
  const std::string prefix = "Failed to configure Corvexa: Failed to initialize handlers: ";
  EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
  EXPECT_GT(error.size(), prefix.size());
  EXPECT_EQ(printed,
            "Configuring Corvexa...\n"
            "Initializing model broker...\n"
            "model broker initialized\n"
            "Initializing aws extractor client...\n"
            "Extractor client initialized\n"
            "Initializing exam setter...\n");
  EXPECT_FALSE(facade.is_configured);
  // Components are stored on the facade as each step succeeds and are not rolled back, so the
  // broker and client survive while both handlers stay null.
  EXPECT_NE(facade.model_broker, nullptr);
  EXPECT_NE(facade.extractor_client, nullptr);
  EXPECT_EQ(facade.exam_setter, nullptr);
  EXPECT_EQ(facade.script_marker, nullptr);
  EXPECT_EQ(facade.get_configuration_summary()["status"], "configuration_failed");
}

TEST_F(LifecycleTest, ACredentialNeverReachesAMessageOrTheSummary) {
  // With the variable unset, the configured secret really is exported and used, so the run
  // exercises the paths where it could leak.
  unsetenv("OPENAI_API_KEY");
  auto config = make_config();
  config->openai_api_key = "sk-very-secret-0123";
  config->extractor_type = "openai";  // the key is also handed to the client
  config->dpi = -5;                   // which then fails
  Corvexa facade;
  StdoutCapture out;
  const std::string error = configure_error(facade, config);
  const std::string printed = out.take();
  // Searches for the leading part of the key, so a shortened copy of the secret in a message would
  // be caught too.
  EXPECT_EQ(error.find("sk-very-secret"), std::string::npos) << error;
  EXPECT_EQ(printed.find("sk-very-secret"), std::string::npos) << printed;
  EXPECT_EQ(facade.get_configuration_summary().dump().find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(config->to_dict()["openai_api_key"], "sk-very-secret-0123");  // the owner sees it
}

TEST_F(LifecycleTest, AValueTheEnvironmentCannotHoldEndsTheExport) {
  unsetenv("OPENAI_API_KEY");
  auto config = make_config();
  config->openai_api_key = "sk-first";
  // The explicit length keeps the embedded null: 4 characters, the null, then 4 more make 9.
  // Without it the string would end at "AKIA" and the value would be accepted.
  config->aws_access_key_id = std::string("AKIA\0tail", 9);
  config->gemini_api_key = "gemini";
  Corvexa facade;
  StdoutCapture out;
  const std::string error = configure_error(facade, config);
  EXPECT_EQ(error,
            "Failed to configure Corvexa: embedded null byte in the value for AWS_ACCESS_KEY_ID");
  // The export runs after the first line is printed and before the broker step, so a refused value
  // stops configure() with no component built.
  EXPECT_EQ(out.take(), "Configuring Corvexa...\n");
  EXPECT_EQ(env("OPENAI_API_KEY"), "sk-first");  // exported before the refusal, and kept
  // The Gemini key comes after the AWS one in export order, so it is never reached.
  EXPECT_EQ(env("GEMINI_API_KEY"), "(unset)");
}

TEST_F(LifecycleTest, TheCauseStaysAttached) {
  unsetenv("OPENAI_API_KEY");
  Corvexa facade;
  StdoutCapture out;
  try {
    facade.configure(make_config());
    FAIL();
  } catch (const ConfigurationError& outer) {
    try {
      // Throws the attached cause if there is one and otherwise simply returns, which leads to the
      // FAIL() below.
      std::rethrow_if_nested(outer);
      FAIL() << "no cause attached";
    } catch (const ConfigurationError& cause) {
      // The cause carries the step's prefix but not "Failed to configure Corvexa: ", which belongs
      // to the outer exception alone.
      EXPECT_STREQ(cause.what(),
                   "Failed to initialize model broker: OPENAI_API_KEY environment variable is "
                   "required");
    }
  }
}

TEST_F(LifecycleTest, AFailedReconfigurationLeavesAMixAndClosesTheGuard) {
  auto facade = configured();
  auto paper = paper_of({{"Q1", "What is a force?", 2.0}});
  facade->current_question_paper = paper;
  facade->last_processing_summary["rubric_update"] = Json{{"status", "completed"}};
  // These copies keep the old components alive. Otherwise a new broker could be allocated at a
  // freed broker's address and the inequality check below would prove nothing.
  const auto broker = facade->model_broker;
  const auto client = facade->extractor_client;
  const auto setter = facade->exam_setter;
  const auto marker = facade->script_marker;

  auto config = make_config();
  // This type is refused in the extractor step, after the broker has been replaced and before the
  // client or handlers are touched, which produces the mix checked below.
  config->extractor_type = "tesseract";
  StdoutCapture out;
  // The message is ignored here; the helper only serves to absorb the exception so the state left
  // behind can be examined.
  configure_error(*facade, config);
  EXPECT_NE(facade->model_broker, broker);  // rebuilt before the failure
  EXPECT_EQ(facade->extractor_client, client);
  EXPECT_EQ(facade->exam_setter, setter);
  EXPECT_EQ(facade->script_marker, marker);
  EXPECT_EQ(setter->model_broker, broker);  // the old workflow objects keep the old broker
  EXPECT_FALSE(facade->is_ready());
  try {
    facade->_validate_configured();
    FAIL();
  } catch (const ConfigurationError& e) {
    EXPECT_STREQ(e.what(), kNotConfigured);
  }
  // The paper and the processing summary belong to the session, not to the configuration, so a
  // failed configure() leaves them alone.
  EXPECT_EQ(facade->current_question_paper, paper);
  EXPECT_EQ(facade->last_processing_summary.dump(), R"({"rubric_update":{"status":"completed"}})");
  const Json summary = facade->get_configuration_summary();
  EXPECT_EQ(summary["status"], "configuration_failed");
  // The summary describes the newly stored configuration, so it names the refused type although
  // the facade still holds the old aws client.
  EXPECT_EQ(summary["extractor_type"], "tesseract");
  EXPECT_EQ(summary["has_question_paper"], true);
}

TEST_F(LifecycleTest, ASecondConfigureBuildsNewComponentsAndKeepsThePaper) {
  auto facade = configured();
  auto paper = paper_of({{"Q1", "What is a force?", 2.0}});
  facade->current_question_paper = paper;
  const auto broker = facade->model_broker;
  const auto client = facade->extractor_client;
  StdoutCapture out;
  facade->configure(make_config());
  EXPECT_EQ(out.take(), kConfiguredLines);
  EXPECT_NE(facade->model_broker, broker);
  EXPECT_NE(facade->extractor_client, client);
  // The handlers have to be rebuilt along with the broker; a kept exam setter would still point at
  // the old one.
  EXPECT_EQ(facade->exam_setter->model_broker, facade->model_broker);
  EXPECT_EQ(facade->current_question_paper, paper);
}

TEST_F(LifecycleTest, TheSummaryReadsTheConfigurationAfresh) {
  auto facade = configured();
  // Edits the stored configuration in place without calling configure(), so the summary and the
  // running client are expected to disagree.
  facade->config->dpi = 300;
  EXPECT_EQ(facade->get_configuration_summary()["dpi"], 300);
  EXPECT_EQ(facade->extractor_client->dpi(), 150);  // until the next configure
}

TEST_F(LifecycleTest, ComponentsMissingAfterConfigureMakeTheFacadeNotReady) {
  auto facade = configured();
  // is_configured stays true, so the guard passes its first check and reports the missing
  // component with its second message.
  facade->script_marker = nullptr;
  EXPECT_FALSE(facade->is_ready());
  try {
    facade->_validate_configured();
    FAIL();
  } catch (const ConfigurationError& e) {
    EXPECT_STREQ(e.what(), "Corvexa is not ready. Some components failed to initialize.");
  }
}

}  // namespace
}  // namespace corvexa_core::testing

namespace corvexa_core::testing {
namespace {

// The first facade of a process reads ./.env; later ones do not. Run in a
// fresh process (threadsafe death-test style re-runs only this test).
TEST(DotenvAtFirstFacadeTest, OnlyTheFirstFacadeReadsTheFile) {
  // The default style may fork the running process, where earlier tests have already created a
  // facade and used up the one read of the file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code is the child's only result: 0 when both checks hold. Variable A is set only by
  // the file, while B is also set beforehand to show which source wins. A is unset again before
  // the second facade, so a repeated read would bring it back. _Exit ends the child without
  // running destructors or exit handlers.
  EXPECT_EXIT(
      {
        const std::string dir = testing_support::make_temp_dir();
        std::filesystem::current_path(dir);
        std::ofstream(dir + "/.env") << "CORVEXA_PROBE_A=from-dotenv\nCORVEXA_PROBE_B=file\n";
        unsetenv("CORVEXA_PROBE_A");
        setenv("CORVEXA_PROBE_B", "environment", 1);
        Corvexa first;
        const bool read = env("CORVEXA_PROBE_A") == "from-dotenv" &&
                          env("CORVEXA_PROBE_B") == "environment";  // set variables win
        unsetenv("CORVEXA_PROBE_A");
        Corvexa second;
        const bool once = env("CORVEXA_PROBE_A") == "(unset)";
        std::_Exit(read && once ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvexa_core::testing
