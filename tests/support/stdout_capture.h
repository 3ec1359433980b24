// Captures what is written to std::cout while it lives, so printed lines can
// be compared whole.
#ifndef TESTS_SUPPORT_STDOUT_CAPTURE_H_
#define TESTS_SUPPORT_STDOUT_CAPTURE_H_

#include <sstream>
#include <streambuf>
#include <string>

namespace testing_support {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();  // restores std::cout
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything captured so far; the buffer is emptied.
  std::string take();

 private:
  std::stringstream buffer_;
  std::streambuf* previous_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_STDOUT_CAPTURE_H_
