// Gives a test or a benchmark the request window's clock and sleep of a
// broker, so that a window of a minute needs no real minute.
#ifndef TESTS_SUPPORT_BROKER_TIME_SOURCE_H_
#define TESTS_SUPPORT_BROKER_TIME_SOURCE_H_

#include <utility>

#include "corvexa_core/model_broker/model_broker.h"

namespace corvexa_core::internal {

class BrokerTimeSource {
 public:
  static void set(ModelBroker& broker, ModelBroker::Clock clock, ModelBroker::Sleeper sleeper) {
    broker.set_time_source(std::move(clock), std::move(sleeper));
  }
};

}  // namespace corvexa_core::internal

namespace testing_support {

// Replaces the wall clock and the sleep of `broker`'s request window.
inline void set_time_source(corvexa_core::ModelBroker& broker,
                            corvexa_core::ModelBroker::Clock clock,
                            corvexa_core::ModelBroker::Sleeper sleeper) {
  corvexa_core::internal::BrokerTimeSource::set(broker, std::move(clock), std::move(sleeper));
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_BROKER_TIME_SOURCE_H_
