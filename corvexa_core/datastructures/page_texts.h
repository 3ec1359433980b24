// The texts of a document's pages, as the extraction client reads them and
// the model tasks take them.
#ifndef CORVEXA_CORE_DATASTRUCTURES_PAGE_TEXTS_H_
#define CORVEXA_CORE_DATASTRUCTURES_PAGE_TEXTS_H_

#include <map>
#include <string>

namespace corvexa_core {

// Page number (1-based) -> text of that page, ascending.
using PageTexts = std::map<int, std::string>;

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_DATASTRUCTURES_PAGE_TEXTS_H_
