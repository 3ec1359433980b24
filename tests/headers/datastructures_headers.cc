// A rubric and a question paper only name JSON in declarations.
#include "corvexa_core/datastructures/question_paper.h"
#include "corvexa_core/datastructures/rubric.h"

#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "rubric.h or question_paper.h includes all of nlohmann/json"
#endif
