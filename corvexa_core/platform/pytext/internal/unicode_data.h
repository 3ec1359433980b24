// Character properties behind Python's str methods, for the code points this
// library meets in practice. Case mappings cover ASCII, Latin-1, Latin
// Extended-A, Greek and Coptic (U+0370-03FF) and Cyrillic (U+0400-04FF); other
// code points have no case here.
#ifndef CORVEXA_CORE_PLATFORM_PYTEXT_INTERNAL_UNICODE_DATA_H_
#define CORVEXA_CORE_PLATFORM_PYTEXT_INTERNAL_UNICODE_DATA_H_

#include <string>

namespace corvexa_core::py::internal {

// str.isspace() of one code point.
bool is_space(char32_t c);

// str.isprintable() of one code point. Unassigned code points count as
// printable, except the non-characters.
bool is_printable(char32_t c);

// Appends the full lower-case form of `c` (U+0130 becomes two code points).
// U+03A3 is left to the caller, which knows its context (final sigma).
void append_lower(std::string& out, char32_t c);

// Appends the full upper-case form of `c` (U+00DF becomes "SS").
void append_upper(std::string& out, char32_t c);

// The Unicode "Cased" and "Case_Ignorable" properties, for final sigma.
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);

}  // namespace corvexa_core::py::internal

#endif  // CORVEXA_CORE_PLATFORM_PYTEXT_INTERNAL_UNICODE_DATA_H_
