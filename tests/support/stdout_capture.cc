/*
 * Swaps std::cout's stream buffer for an in-memory one on construction and puts the old one back
 * on destruction; the stream's output arrives through overflow and xsputn, and take hands it over.
 */
#include "tests/support/stdout_capture.h"

#include <iostream>

namespace testing_support {

std::string StdoutCapture::LockedBuffer::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  out.swap(text_);
  return out;
}

StdoutCapture::LockedBuffer::int_type StdoutCapture::LockedBuffer::overflow(int_type ch) {
  // A call without a character stores nothing; not_eof reports success, since eof would mean
  // failure to the stream.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  std::lock_guard<std::mutex> lock(mutex_);
  text_ += traits_type::to_char_type(ch);
  return ch;
}

std::streamsize StdoutCapture::LockedBuffer::xsputn(const char* data, std::streamsize size) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.append(data, static_cast<size_t>(size));
  return size;
}

StdoutCapture::StdoutCapture() : previous_(std::cout.rdbuf(&buffer_)) {}

StdoutCapture::~StdoutCapture() { std::cout.rdbuf(previous_); }

std::string StdoutCapture::take() { return buffer_.take(); }

}  // namespace testing_support
