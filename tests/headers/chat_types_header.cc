#include "corvexa_core/platform/openai/chat_types.h"

#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "chat_types.h includes all of nlohmann/json"
#endif
#ifdef BOOST_ASIO_AWAITABLE_HPP
#error "chat_types.h includes Asio"
#endif
