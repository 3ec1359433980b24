// Marks student_answer.pdf of the working directory against the library's
// built-in mathematics paper. Needs OPENAI_API_KEY (and OPENAI_BASE_URL for
// a service other than OpenAI's).
#include "corvexa_core/corvexa/corvexa.h"

int main() {
  corvexa_core::example_json_workflow();
  return 0;
}
