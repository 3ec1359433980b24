/*
 * Reads single fields from Linux's /proc/self/status and resets the kernel's peak counter through
 * clear_refs.
 */
#include "tests/support/process_memory.h"

#include <malloc.h>

#include <fstream>

namespace testing_support {

long status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == field + ":") {
      long kb = 0;
      status >> kb;
      return kb;
    }
    // Drops the rest of the line, so values and units are not taken for field names.
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

void reset_peak_resident() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace testing_support
