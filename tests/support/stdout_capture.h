// Captures what is written to std::cout while it lives, so printed lines can
// be compared whole.
//
// Writes to std::cout from several threads at once are safe while a capture
// is installed: each insertion reaches the buffer whole, under one lock.
// Constructing and destroying the capture are not: do both while no other
// thread writes to std::cout. Captures nest; destroy them in reverse order.
#ifndef TESTS_SUPPORT_STDOUT_CAPTURE_H_
#define TESTS_SUPPORT_STDOUT_CAPTURE_H_

#include <mutex>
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
  // An unbuffered sink: every character or block written goes straight into
  // `text_` under `mutex_`.
  class LockedBuffer : public std::streambuf {
   public:
    std::string take();

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;

   private:
    std::mutex mutex_;
    std::string text_;
  };

  LockedBuffer buffer_;
  std::streambuf* previous_;  // std::cout's buffer before this capture
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_STDOUT_CAPTURE_H_
