// RequestWindow holds the start times of a broker's recent requests, in the
// order in which they were recorded, with the smallest at hand.
//
// Times are mostly recorded in rising order, but not always: a request that
// waited for the window records the time at which it arrived. Pruning takes
// the expired times off a min-heap and, as long as they are the oldest
// recorded, off the front of the sequence; only an expired time out of order
// costs a pass over the sequence. So pruning and reading the oldest time cost
// O(log n) per time, however many times the window holds.
#ifndef CORVEXA_CORE_MODEL_BROKER_REQUEST_WINDOW_H_
#define CORVEXA_CORE_MODEL_BROKER_REQUEST_WINDOW_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <queue>
#include <vector>

namespace corvexa_core {

class RequestWindow {
 public:
  using value_type = double;
  using const_iterator = std::deque<double>::const_iterator;
  using iterator = const_iterator;

  RequestWindow() = default;
  // A window holding `times` in this order.
  RequestWindow(std::initializer_list<double> times);
  RequestWindow(const std::vector<double>& times);  // NOLINT(google-explicit-constructor)

  // Drops every time `t` for which `now - t < span` does not hold; the rest
  // keep their order.
  void prune(double now, double span);
  // The smallest time held; the window must not be empty.
  double oldest() const { return smallest_.top(); }
  // Adds `time` as the latest recorded.
  void record(double time);

  std::size_t size() const { return times_.size(); }
  bool empty() const { return times_.empty(); }
  void clear();
  // The times in recording order.
  const_iterator begin() const { return times_.begin(); }
  const_iterator end() const { return times_.end(); }

  friend bool operator==(const RequestWindow& a, const RequestWindow& b) {
    return a.times_ == b.times_;
  }

 private:
  std::deque<double> times_;  // recording order
  // The same times, smallest on top.
  std::priority_queue<double, std::vector<double>, std::greater<double>> smallest_;
};

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_MODEL_BROKER_REQUEST_WINDOW_H_
