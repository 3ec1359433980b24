#include "tests/support/token_log.h"

#include <cstddef>

namespace testing_support {
namespace {

constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd | ";

// True when `text` starts with a timestamp and the separator.
bool starts_with_stamp(std::string_view text) {
  if (text.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> token_log_messages(std::string_view log,
                                                           const std::vector<std::string>& known) {
  std::vector<std::string> messages;
  while (!log.empty()) {
    if (!starts_with_stamp(log)) return std::nullopt;
    log.remove_prefix(kShape.size());
    // A message may be a prefix of another; the record must end right after it.
    const std::string* found = nullptr;
    for (const std::string& message : known) {
      const std::size_t end = message.size();
      if (log.substr(0, end) != message || log.substr(end, 1) != "\n") continue;
      const std::string_view rest = log.substr(end + 1);
      if (rest.empty() || starts_with_stamp(rest)) {
        found = &message;
        break;
      }
    }
    if (found == nullptr) return std::nullopt;
    messages.push_back(*found);
    log.remove_prefix(found->size() + 1);
  }
  return messages;
}

}  // namespace testing_support
