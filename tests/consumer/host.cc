// Uses the broker from a shared object of the host's.
#include <string>

#include <nlohmann/json.hpp>

#include "corvexa_core/model_broker/model_broker.h"

int host_aio();

int host_usage(const std::string& log_file) {
  corvexa_core::ModelBroker broker(log_file);
  return static_cast<int>(broker.get_total_usage().size()) + host_aio();
}
