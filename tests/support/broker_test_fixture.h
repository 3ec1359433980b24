// Shared fixture of the broker's tests: a stand-in model server, the
// environment pointed at it, and a temporary token-log path.
#ifndef TESTS_SUPPORT_BROKER_TEST_FIXTURE_H_
#define TESTS_SUPPORT_BROKER_TEST_FIXTURE_H_

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "corvexa_core/model_broker/model_broker.h"
#include "tests/support/model_server.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/server_environment.h"

namespace corvexa_core::testing {

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing_support::make_temp_dir();
    log_path = dir + "/tokens.log";
  }

  std::unique_ptr<ModelBroker> make_broker(int max_concurrent = 5, int per_minute = 50,
                                           bool logging = false) {
    return std::make_unique<ModelBroker>(log_path, max_concurrent, per_minute, logging);
  }

  // The whole content of a file; empty when it cannot be read.
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  testing_support::ModelServer server;
  testing_support::ServerEnvironment environment{server, "sk-test-key"};
  std::string dir;
  std::string log_path;
};

}  // namespace corvexa_core::testing

#endif  // TESTS_SUPPORT_BROKER_TEST_FIXTURE_H_
