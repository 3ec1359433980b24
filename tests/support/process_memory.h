// This process's memory, as /proc/self/status tells it, for tests and
// benchmarks that bound or report it.
#ifndef TESTS_SUPPORT_PROCESS_MEMORY_H_
#define TESTS_SUPPORT_PROCESS_MEMORY_H_

#include <string>

namespace testing_support {

// A field of /proc/self/status in kilobytes: "VmRSS" (resident memory now),
// "VmHWM" (its peak since the last reset_peak_resident), "VmSize", ...; -1
// when it cannot be read.
long status_kb(const std::string& field);

// Hands memory freed before back to the system, then starts VmHWM again
// from the resident memory now.
void reset_peak_resident();

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PROCESS_MEMORY_H_
