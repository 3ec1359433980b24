// Reads a token-log file back into its records.
#ifndef TESTS_SUPPORT_TOKEN_LOG_H_
#define TESTS_SUPPORT_TOKEN_LOG_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The message of every record of `log`, in order, when `log` is nothing but
// whole records "YYYY-MM-DD HH:MM:SS | <message>\n" whose message is one of
// `known`; std::nullopt when any part of it is not.
std::optional<std::vector<std::string>> token_log_messages(std::string_view log,
                                                           const std::vector<std::string>& known);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_TOKEN_LOG_H_
