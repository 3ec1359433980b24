// The host's own chat client, under the same relative path and namespace as
// a platform header of the library could have had.
#ifndef PLATFORM_OPENAI_OPENAI_H_
#define PLATFORM_OPENAI_OPENAI_H_

#include <string>

namespace openai {

struct ChatMessage {
  std::string text;
};

class OpenAI {
 public:
  std::string name() const { return "host client"; }
};

}  // namespace openai

#endif  // PLATFORM_OPENAI_OPENAI_H_
