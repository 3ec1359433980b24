#include "corvexa_core/model_broker/schemas.h"

#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "schemas.h includes all of nlohmann/json"
#endif
