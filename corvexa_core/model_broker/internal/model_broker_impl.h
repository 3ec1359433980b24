// Template definitions of ModelBroker's model calls; included by model_broker.h.
#ifndef CORVEXA_CORE_MODEL_BROKER_INTERNAL_MODEL_BROKER_IMPL_H_
#define CORVEXA_CORE_MODEL_BROKER_INTERNAL_MODEL_BROKER_IMPL_H_

// (model calls go here)

#include "corvexa_core/model_broker/internal/batches_impl.h"

#endif  // CORVEXA_CORE_MODEL_BROKER_INTERNAL_MODEL_BROKER_IMPL_H_
