// A host that has namespaces and types named like the library's own
// (openai, tiktoken, aio, py, dotenv, fileio, internal) and a platform/
// header folder, and uses both side by side.
#include <cstdlib>
#include <iostream>
#include <string>

#include "all_installed_headers.h"
#include "platform/openai/openai.h"

namespace tiktoken {
class Encoding {
 public:
  int count(const std::string& text) const { return static_cast<int>(text.size()); }
};
const Encoding& get_encoding(const std::string&) {
  static const Encoding encoding;
  return encoding;
}
}  // namespace tiktoken

namespace py {
struct ValueError {
  std::string what;
};
std::string repr(double) { return "host repr"; }
}  // namespace py

namespace aio {
class Semaphore {
 public:
  int slots = 1;
};
}  // namespace aio

namespace dotenv {
bool load_dotenv() { return false; }
}  // namespace dotenv

namespace fileio {
int write_text() { return 0; }
}  // namespace fileio

namespace internal {
int put() { return 7; }
}  // namespace internal

int main() {
  const openai::OpenAI host_client;
  const openai::ChatMessage host_message{"hi"};
  if (host_client.name() != "host client" || host_message.text != "hi") return 1;
  if (tiktoken::get_encoding("cl100k_base").count("hello world") != 11) return 1;
  if (aio::Semaphore{}.slots != 1 || dotenv::load_dotenv() || fileio::write_text() != 0 ||
      internal::put() != 7 || py::repr(1.0) != "host repr") {
    return 1;
  }

  const auto& encoding = corvexa_core::tiktoken::get_encoding("cl100k_base");
  if (encoding.encode_ordinary("hello world").size() != 2) {
    std::cerr << "unexpected token count\n";
    return 1;
  }
  if (corvexa_core::py::repr(2.5) != "2.5") {
    std::cerr << "unexpected repr\n";
    return 1;
  }
  const corvexa_core::openai::ChatMessage message{"user", "hello"};
  std::cout << "clashing host works: " << message.role << "\n";
  return EXIT_SUCCESS;
}
