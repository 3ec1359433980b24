// Errors of the chat-completions client. what() is the text the official
// clients give for the same failure.
#ifndef CORVEXA_CORE_PLATFORM_OPENAI_ERRORS_H_
#define CORVEXA_CORE_PLATFORM_OPENAI_ERRORS_H_

#include <stdexcept>
#include <string>

namespace corvexa_core::openai {

class OpenAIError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service answered with a status outside 2xx: "Error code: 401 - {body}"
// with a JSON body printed as Python prints the decoded value; a body that is
// not JSON is the whole text (stripped), an empty one gives "Error code: 401".
// body() is the raw body.
// A body nested too deeply to be read safely counts as not JSON.
class APIStatusError : public OpenAIError {
 public:
  APIStatusError(int status_code, std::string body);
  // The same with the message given.
  APIStatusError(int status_code, std::string body, const std::string& message);
  int status_code() const { return status_code_; }
  const std::string& body() const { return body_; }

 private:
  int status_code_;
  std::string body_;
};

// No answer: refused, reset or dropped connection. "Connection error."
class APIConnectionError : public OpenAIError {
 public:
  APIConnectionError() : OpenAIError("Connection error.") {}

 protected:
  explicit APIConnectionError(const std::string& text) : OpenAIError(text) {}
};

// No answer in time. "Request timed out."
class APITimeoutError : public APIConnectionError {
 public:
  APITimeoutError() : APIConnectionError("Request timed out.") {}
};

// A reply larger than the client reads (its body over 64 MiB, or its headers
// over 64 KiB). Not retried: the same request would get the same reply.
class ResponseTooLargeError : public OpenAIError {
 public:
  using OpenAIError::OpenAIError;
};

// A reply that is not a completion, or whose content does not fit the schema.
class SchemaError : public OpenAIError {
 public:
  using OpenAIError::OpenAIError;
};

// finish_reason "length".
class LengthFinishReasonError : public OpenAIError {
 public:
  using OpenAIError::OpenAIError;
};

// finish_reason "content_filter".
class ContentFilterFinishReasonError : public OpenAIError {
 public:
  ContentFilterFinishReasonError()
      : OpenAIError(
            "Could not parse response content as the request was rejected by the content "
            "filter") {}
};

}  // namespace corvexa_core::openai

#endif  // CORVEXA_CORE_PLATFORM_OPENAI_ERRORS_H_
