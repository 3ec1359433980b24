// The broker's two model calls, built for every response schema of the tasks.

#include <string>
#include <vector>

#include "corvexa_core/model_broker/internal/model_broker_impl.h"
#include "corvexa_core/model_broker/model_broker.h"
#include "corvexa_core/model_broker/schemas.h"

namespace corvexa_core {

// Explicitly instantiates the blocking and the Task-returning model call for six response schemas,
// so that this translation unit emits both for each schema listed below.
#define CORVEXA_MODEL_CALLS(Schema)                                                  \
  template openai::ParsedChatCompletion<Schema> ModelBroker::_make_api_call<Schema>( \
      const std::string&, const std::vector<ChatMessage>&, const std::string&);      \
  template aio::Task<openai::ParsedChatCompletion<Schema>>                           \
  ModelBroker::_make_api_call_async<Schema>(std::string, std::vector<ChatMessage>, std::string)

// The macro body ends without a semicolon, so the one written here closes its second
// instantiation; another reply schema takes one more line.
CORVEXA_MODEL_CALLS(RubricResponse);
CORVEXA_MODEL_CALLS(ReferenceAnswerResponse);
CORVEXA_MODEL_CALLS(EvaluationResponse);
CORVEXA_MODEL_CALLS(QuestionPaperResponse);
CORVEXA_MODEL_CALLS(ReferenceAnswerKeysResponse);
CORVEXA_MODEL_CALLS(AnswersheetResponse);

#undef CORVEXA_MODEL_CALLS

}  // namespace corvexa_core
