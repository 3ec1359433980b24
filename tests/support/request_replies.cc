/*
 * Answers chat requests by parsing the prompt with plain string work. content_from_request picks a
 * builder by schema name and hands it the first user message; answersheet_content splits the page
 * text into answers per listed question, while evaluation_content compares term sets and turns the
 * overlap into fulfilled criteria and marks. Both cut the prompt into sections by its literal
 * headings, so those strings must match the prompt's wording and whitespace. The sections are
 * views into the prompt and are copied where text is kept.
 */
#include "tests/support/request_replies.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/model_server.h"

namespace testing_support {
namespace {

// The text between the first `begin` and the following `end` (the rest of
// the text when `end` is missing); empty when `begin` is missing.
std::string_view between(std::string_view text, std::string_view begin, std::string_view end) {
  size_t from = text.find(begin);
  if (from == std::string_view::npos) return {};
  from += begin.size();
  // An empty `end` asks for the rest of the text; a plain find would match it at `from` and give
  // back nothing.
  size_t to = end.empty() ? std::string_view::npos : text.find(end, from);
  return text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
}

std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // `<=` keeps the last piece even when it is empty: "a\n" gives "a" and "", and empty text gives
  // one empty line. Setting `end` to the size pushes the next start past it, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The page number of a "--- Page N ---" line.
std::optional<int> page_marker(std::string_view line) {
  line = trim(line);
  constexpr std::string_view kOpen = "--- Page ", kClose = " ---";
  if (!line.starts_with(kOpen) || !line.ends_with(kClose)) return std::nullopt;
  // For "--- Page 12 ---" this is 15 - 9 - 4 = 2 characters, "12". In "--- Page ---" the two parts
  // share a blank, the unsigned length wraps, substr stops at the line's end and from_chars
  // rejects the "---" it gets.
  std::string_view digits = line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size());
  int page = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), page);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return page;
}

// Appends the terms of `text` to `terms`.
void collect_terms(std::string_view text, std::set<std::string>& terms) {
  std::string term;
  auto flush = [&] {
    if (!term.empty()) terms.insert(term);
    term.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const char c = static_cast<char>(byte);
      // A point or comma between two digits belongs to the number: "78.54" is one term, while the
      // comma in "15, so" ends "15".
      const bool digit_point = (c == '.' || c == ',') && !term.empty() &&
                               std::isdigit(static_cast<unsigned char>(term.back())) &&
                               i + 1 < text.size() &&
                               std::isdigit(static_cast<unsigned char>(text[i + 1]));
      if (std::isalnum(byte) || digit_point) {
        term += static_cast<char>(std::tolower(byte));
      } else {
        flush();
      }
      ++i;
      continue;
    }
    // The lead byte gives the length of the UTF-8 sequence; a stray continuation byte is taken
    // alone, and the clamp below keeps a sequence cut off at the end inside the text.
    size_t size = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    size = std::min(size, text.size() - i);
    const std::string_view glyph = text.substr(i, size);
    i += size;
    // These are appended without a break, so "πr²" becomes "pir2" and "5²" becomes "52", the same
    // terms as when typed in ASCII.
    if (glyph == "\u03c0") {
      term += "pi";
    } else if (glyph == "\u00b2") {
      term += "2";
    } else if (glyph == "\u00b3") {
      term += "3";
    } else if (glyph == "\u00d7" || glyph == "\u00f7" || glyph == "\u2248" || glyph == "\u2212" ||
               glyph == "\u00b7" || glyph == "\u2260" || glyph == "\u2264" || glyph == "\u2265" ||
               glyph == "\u2192" || glyph == "\u00b0" || glyph == "\u00a0") {
      flush();
    } else {
      term += glyph;  // a letter of another script stays in the word
    }
  }
  flush();
}

struct CriterionLine {
  std::string statement;
  double mark = 0;
};

// "i: statement (m marks)" lines of the rubric section.
std::vector<CriterionLine> criteria_of(std::string_view section) {
  std::vector<CriterionLine> criteria;
  for (std::string_view line : lines_of(section)) {
    line = trim(line);
    // The first ": " ends the index and the last " (" starts the marks, so the statement itself
    // may contain colons or parentheses.
    const size_t colon = line.find(": ");
    const size_t open = line.rfind(" (");
    if (colon == std::string_view::npos || open == std::string_view::npos || open < colon ||
        !line.ends_with(" marks)")) {
      continue;
    }
    // Skips " (" (2) and drops " marks)" (7): for "0: Clear work (2 marks)", `open` is 13 and the
    // size 23, which leaves one character, "2".
    const std::string_view number = line.substr(open + 2, line.size() - open - 2 - 7);
    CriterionLine criterion;
    criterion.statement = std::string(line.substr(colon + 2, open - colon - 2));
    auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), criterion.mark);
    if (error != std::errc()) continue;
    criteria.push_back(std::move(criterion));
  }
  return criteria;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string user_prompt_of(const nlohmann::json& request_body) {
  const auto messages = request_body.find("messages");
  if (messages == request_body.end() || !messages->is_array()) return {};
  // The first user message with string content wins; content given as an array of parts is passed
  // over. An empty result leaves the builders with empty sections.
  for (const nlohmann::json& message : *messages) {
    if (message.value("role", "") == "user" && message.contains("content") &&
        message["content"].is_string()) {
      return message["content"].get<std::string>();
    }
  }
  return {};
}

}  // namespace

nlohmann::json answersheet_content(std::string_view user_prompt) {
  const std::string_view questions =
      between(user_prompt, "### Available Questions", "### Student Answersheet OCR Text:");
  std::vector<std::string> ids;
  for (std::string_view line : lines_of(questions)) {
    line = trim(line);
    if (!line.starts_with("- ")) continue;
    const size_t colon = line.find(": ");
    // `colon > 2` rules out an empty identifier, which every line would start with.
    if (colon != std::string_view::npos && colon > 2) ids.emplace_back(line.substr(2, colon - 2));
  }
  // Longest first, so "Q1" does not take the answer of "Q10".
  std::sort(ids.begin(), ids.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  std::string_view pages = between(user_prompt, "### Student Answersheet OCR Text:", "");
  // Searching from the end cuts at the last such heading, so the same words inside a student's
  // text do not cut the pages short.
  if (size_t end = pages.rfind("### Instructions:"); end != std::string_view::npos) {
    pages = pages.substr(0, end);
  }

  struct Found {
    std::string q_id;
    std::vector<std::string> lines;
    std::set<int> pages;
  };
  std::vector<Found> found;
  // Points into `found`, whose push_back may move the elements, so it is set again right after
  // each insertion.
  Found* current = nullptr;
  int page = 0;
  for (std::string_view raw : lines_of(pages)) {
    if (std::optional<int> marker = page_marker(raw)) {
      page = *marker;
      continue;
    }
    const std::string_view line = trim(raw);
    const std::string* label = nullptr;
    for (const std::string& id : ids) {
      if (!line.starts_with(id)) continue;
      // A match needs a separator too, so "Q1" is not found in "Q10. seven". With the identifiers
      // "Q1" and "Q1.a", trying the longer one first decides which of them gets "Q1.a: 5".
      const std::string_view rest = line.substr(id.size());
      if (rest.empty() || rest[0] == ':' || rest[0] == '.' || rest[0] == ')' || rest[0] == ' ') {
        label = &id;
        break;
      }
    }
    if (label != nullptr) {
      // A label seen again continues its earlier entry, so each identifier yields at most one
      // answer, at its first place.
      auto it = std::find_if(found.begin(), found.end(),
                             [&](const Found& f) { return f.q_id == *label; });
      if (it == found.end()) {
        found.push_back(Found{*label, {}, {}});
        it = found.end() - 1;
      }
      current = &*it;
      std::string_view rest = line.substr(label->size());
      if (!rest.empty() && rest[0] != ' ') rest.remove_prefix(1);
      rest = trim(rest);
      // The label's page counts even when the answer's text starts on the next one.
      current->pages.insert(page);
      if (!rest.empty()) current->lines.emplace_back(rest);
      continue;
    }
    if (current != nullptr && !line.empty()) {
      current->lines.emplace_back(line);
      current->pages.insert(page);
    }
  }

  // Built as an explicit array so that no answers gives [] and not null.
  nlohmann::json answers = nlohmann::json::array();
  for (const Found& f : found) {
    if (f.lines.empty()) continue;
    answers.push_back({{"q_id", f.q_id},
                       {"answer_text", join(f.lines, "\n")},
                       {"page_numbers", std::vector<int>(f.pages.begin(), f.pages.end())}});
  }
  return {{"answers", answers}};
}

nlohmann::json evaluation_content(std::string_view user_prompt) {
  // The end markers include the blank line and the eight-space indent before the next heading. If
  // one is not found, the section runs to the end of the prompt and takes in the terms that
  // follow.
  const std::string_view reference =
      between(user_prompt, "### Reference Answer\n", "\n\n        ### Student Answer\n");
  const std::string_view student =
      between(user_prompt, "### Student Answer\n", "\n\n        ### Rubric Criteria\n");
  const std::string_view rubric =
      between(user_prompt, "### Rubric Criteria\n", "### Evaluation Guidelines");
  const std::vector<CriterionLine> criteria = criteria_of(rubric);

  std::set<std::string> reference_terms, student_terms;
  collect_terms(reference, reference_terms);
  collect_terms(student, student_terms);
  size_t shared = 0;
  for (const std::string& term : reference_terms) shared += student_terms.count(term);
  const double coverage =
      reference_terms.empty() ? 0.0 : static_cast<double>(shared) / reference_terms.size();

  double total = 0;
  for (const CriterionLine& criterion : criteria) total += criterion.mark;
  std::vector<int> fulfilled;
  std::vector<std::string> met, missed;
  double cumulative = 0, awarded = 0;
  for (size_t i = 0; i < criteria.size(); ++i) {
    cumulative += criteria[i].mark;
    // With marks 2 and 1 the shares are 0.67 and 1, so the thresholds are 0.53 and 0.8; a coverage
    // of 0.6 meets only the first. When the marks sum to 0, each criterion needs the full 0.8.
    const double share = total > 0 ? cumulative / total : 1.0;
    if (coverage >= 0.8 * share) {
      fulfilled.push_back(static_cast<int>(i));
      awarded += criteria[i].mark;
      met.push_back(criteria[i].statement);
    } else {
      missed.push_back(criteria[i].statement);
    }
  }

  char percent[16];
  std::snprintf(percent, sizeof percent, "%.0f%%", coverage * 100);
  std::string feedback = "Stand-in check, not a model: your answer shares " +
                         std::to_string(shared) + " of the " +
                         std::to_string(reference_terms.size()) +
                         " key terms of the reference answer (" + percent + ").";
  if (missed.empty()) {
    feedback += " You met all the criteria.";
  } else {
    if (!met.empty()) feedback += " Met: " + join(met, "; ") + ".";
    feedback += " Not met: " + join(missed, "; ") + ".";
  }
  return {{"fulfilled_criteria", fulfilled}, {"awarded_marks", awarded}, {"feedback", feedback}};
}

nlohmann::json content_from_request(const nlohmann::json& request_body) {
  // Stays empty when the request names no schema, which leads to content_for_schema below.
  std::string schema;
  if (auto format = request_body.find("response_format");
      format != request_body.end() && format->is_object() && format->contains("json_schema")) {
    schema = (*format)["json_schema"].value("name", "");
  }
  if (schema == "AnswersheetResponse") return answersheet_content(user_prompt_of(request_body));
  if (schema == "EvaluationResponse") return evaluation_content(user_prompt_of(request_body));
  return content_for_schema(request_body);
}

}  // namespace testing_support
