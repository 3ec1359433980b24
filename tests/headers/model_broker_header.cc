// model_broker.h names the clients, the loop helpers and the data model; it
// does not bring their implementations to every file that includes it.
#include "corvexa_core/model_broker/model_broker.h"

#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "model_broker.h includes all of nlohmann/json"
#endif
#ifdef BOOST_ASIO_AWAITABLE_HPP
#error "model_broker.h includes Asio's coroutine machinery"
#endif
#ifdef PLATFORM_OPENAI_OPENAI_H_
#error "model_broker.h includes the model-service clients"
#endif
#ifdef SPDLOG_H
#error "model_broker.h includes spdlog"
#endif
