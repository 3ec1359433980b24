#include "corvexa_core/model_broker/request_window.h"

#include <cstddef>
#include <vector>

namespace corvexa_core {

RequestWindow::RequestWindow(std::initializer_list<double> times)
    : RequestWindow(std::vector<double>(times)) {}

RequestWindow::RequestWindow(const std::vector<double>& times)
    : times_(times.begin(), times.end()), smallest_(std::greater<double>(), times) {}

void RequestWindow::prune(double now, double span) {
  // Rounding keeps `now - t` from rising with t, so the expired times are
  // the smallest ones and leave the heap from its top.
  const auto expired = [now, span](double t) { return !(now - t < span); };
  std::size_t dropped = 0;
  while (!smallest_.empty() && expired(smallest_.top())) {
    smallest_.pop();
    ++dropped;
  }
  for (; dropped > 0 && expired(times_.front()); --dropped) times_.pop_front();
  if (dropped > 0) std::erase_if(times_, expired);
}

void RequestWindow::record(double time) {
  times_.push_back(time);
  try {
    smallest_.push(time);
  } catch (...) {
    times_.pop_back();
    throw;
  }
}

void RequestWindow::clear() {
  times_.clear();
  smallest_ = {};
}

}  // namespace corvexa_core
