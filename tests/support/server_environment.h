// Points the model client's environment at a stand-in server for the life
// of the object: OPENAI_API_KEY and OPENAI_BASE_URL are set, then unset.
#ifndef TESTS_SUPPORT_SERVER_ENVIRONMENT_H_
#define TESTS_SUPPORT_SERVER_ENVIRONMENT_H_

#include <cstdlib>

#include "tests/support/model_server.h"

namespace testing_support {

class ServerEnvironment {
 public:
  ServerEnvironment(const ModelServer& server, const char* api_key) {
    setenv("OPENAI_API_KEY", api_key, 1);
    setenv("OPENAI_BASE_URL", server.base_url().c_str(), 1);
  }
  ServerEnvironment(const ServerEnvironment&) = delete;
  ServerEnvironment& operator=(const ServerEnvironment&) = delete;
  ~ServerEnvironment() {
    unsetenv("OPENAI_BASE_URL");
    unsetenv("OPENAI_API_KEY");
  }
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_SERVER_ENVIRONMENT_H_
