/*
 * Checks the tasks of ModelBroker, from prompt to result, against a test server that replays
 * queued replies. A typical test queues replies, calls a task in its blocking and then its
 * coroutine form, and compares the recorded request bodies, the log file, the captured standard
 * output and the returned objects with expected values. Replies have to be queued before the call
 * that uses them, and the request list and log grow through a test, so checks on counts depend on
 * what ran earlier. The long constants are complete expected prompts, while the PromptsTest cases
 * check the prompt pieces without a broker. The last tests cover how failures are reported and
 * which ones happen before a request is sent.
 */
#include <cstddef>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvexa_core/datastructures/answersheet.h"
#include "corvexa_core/datastructures/question_paper.h"
#include "corvexa_core/model_broker/internal/prompts.h"
#include "corvexa_core/model_broker/model_broker.h"
#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/openai/openai.h"
#include "corvexa_core/platform/pytext/pytext.h"
#include "tests/support/broker_test_fixture.h"
#include "tests/support/model_server.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Reply;
using testing_support::StdoutCapture;

// The whole texts each task must send for the inputs used below, written out
// line by line.
// clang-format off
constexpr char kRubricUser[] =
    "\n"
    "        Create a detailed **marking rubric** for evaluating student answers for the below question:\n"
    "        \n"
    "        ### Question Details\n"
    "        Question: Explain photosynthesis.\n"
    "        Reference Answer: Not provided\n"
    "        Class Level: Grade 10\n"
    "        Subject: Science\n"
    "        Maximum Marks: 5.0\n"
    "        \n"
    "        ### Rubric Requirements\n"
    "        1. Include **key evaluation criteria** that cover all important aspects of the question.\n"
    "        2. Criteria must be **specific, measurable, concise, short and non-overlapping**.\n"
    "        3. Criteria must have appropriate mark allocations that sum to 5.0\n"
    "        4. Ensure the rubric is **appropriate for class Grade 10** students.\n"
    "        5. Follow **best assessment practices** for Science.\n"
    "        6. Include **one criterion for word limit or clarity of expression**, unless:\n"
    "            - The question is **objective**, or\n"
    "            - The **maximum marks < 3** \n"
    "        7. If maximum marks is less than 3, create only one criterion and it can not be related to word limit.\n"
    "        8. For **objective questions**, focus only on **accuracy and correctness**, *do not* include explanation of criteria or the answer.\n"
    "        9. Use the **reference answer (if provided)** to guide the content and focus of criteria.\n"
    "        10. Each criterion should assess a unique aspect of the answer, avoid overlap or repetition between criteria.\n"
    "        11. Allocate marks proportionally to the importance or difficulty of each criterion, ensuring logical balance.\n"
    "        12. Phrase each criterion as an **observable outcome or measurable behavior**, such as “Demonstrates understanding of…” or “Accurately identifies…”.\n"
    "\n"
    "        ### Each criterion should have:\n"
    "        - A clear statement describing what to look for\n"
    "        - no explanation of mark allocation\n"
    "\n"
    "        Ensure the criteria are clear, complete, and consistent.\n"
    "        ";

// The rubric system text names no subject or class, so it has no slot to fill. That is why the
// length test below measures it as one plain string rather than as a list of items.
constexpr char kRubricSystem[] =
    "You are an expert educator of CBSE curriculum in India, creating assessment rubrics. Generate criteria that are clear, specific, and appropriate for the given academic level.";

// The criteria slot sits after eight spaces of indentation and its entries are joined by a bare
// newline, so only the first criterion is indented. The marks 2 and 3 appear as 2.0 and 3.0.
constexpr char kRefAnswerUser[] =
    "\n"
    "        Generate a comprehensive reference answer for the following question:\n"
    "        \n"
    "        ### Question Details\n"
    "        Question: Explain photosynthesis.\n"
    "        Class Level: Grade 10\n"
    "        Subject: Science\n"
    "        \n"
    "        ### Rubric Criteria\n"
    "        Use the following rubric criteria as a guide to ensure full coverage:\n"
    "        - Names the inputs (2.0 marks)\n"
    "- Names the outputs (3.0 marks)\n"
    "        \n"
    "        ### Reference answer requirements:\n"
    "        1. Write an answer that is **appropriate in depth and tone** for class Grade 10 students.\n"
    "        2. Address **every point** mentioned in the rubric criteria clearly and accurately.\n"
    "        3. Ensure the response is **organized, coherent, and logically structured**.\n"
    "        4. Use appropriate Science terminology\n"
    "        5. For **objective questions**, give **only the correct answer**, in the format:  \n"
    "            Example - **(a) The mitochondria produce energy for the cell.**  \n"
    "            Do **not** elaborate or provide explanations for objective questions.\n"
    "        6. The **word count and level of detail** should be suitable for the **marks allocated**.\n"
    "        7. Maintain **clarity, precision, and correctness** throughout.\n"
    "        8. For questions worth fewer than 3 marks, keep the answer **brief and factual**, without long elaboration.\n"
    "        9. generate the answer in **plain text format**, avoiding markdown or special formatting.\n"
    "\n"
    "        \n"
    "        - The answer should serve as an example response that would fulfill all rubric criteria.\n"
    "        - Provide only the **final reference answer**, without any introductory or explanatory text.\n"
    "        ";

// The subject is the one filled slot here. The fixed text is 135 characters, and "Science" adds 7,
// giving 142.
constexpr char kRefAnswerSystem[] =
    "You are an expert Science teacher creating reference answers. Write comprehensive, accurate answers appropriate for the specified class level.";

// Pages 1, 3 and 10 appear in numeric order although the test passes them as 3, 1, 10. The class
// level given to the task does not occur in this text, which the test also checks separately.
constexpr char kQuestionPaperUser[] =
    "\n"
    "        Parse the following OCR-extracted text from a Mathematics question paper and extract all questions.\n"
    "        \n"
    "        Subject: Mathematics\n"
    "        Target Language: English\n"
    "        \n"
    "        OCR Text:\n"
    "        \n"
    "--- Page 1 ---\n"
    "a\n"
    "\n"
    "--- Page 3 ---\n"
    "c\n"
    "\n"
    "--- Page 10 ---\n"
    "j\n"
    "\n"
    "        \n"
    "        Instructions:\n"
    "        1. Identify all questions in the text\n"
    "        2. If the text is multilingual, focus only on questions in English language\n"
    "        3. For each question, determine:\n"
    "           - A unique question ID (e.g., \"Q1\", \"1a\", \"2(i)\", etc. based on the numbering in the paper)\n"
    "           - The complete question text (clean up OCR errors where possible)\n"
    "           - The maximum marks for the question (look for marks mentioned like \"[5 marks]\", \"(10)\", \"2x4\", \"2x3=6\", etc.)\n"
    "        4. Ignore headers, instructions, or non-question content\n"
    "        5. If marks are not explicitly mentioned, keep the marks as 0\n"
    "        6. Clean up the question text to remove OCR artifacts while preserving mathematical symbols and formatting\n"
    "        7. Ensure question IDs follow the original numbering scheme from the paper\n"
    "        \n"
    "        Return only the questions that are clearly identifiable and in English language.\n"
    "        ";

// The subject is filled in twice. The fixed text is 185 characters, and two times the 11 of
// "Mathematics" brings it to 207.
constexpr char kQuestionPaperSystem[] =
    "You are an expert Mathematics educator with experience in parsing question papers. You can accurately identify questions, clean OCR text, and determine appropriate mark allocations for Mathematics questions.";

// Criteria are numbered from 0 here instead of being listed with dashes as in the reference answer
// prompt. The indices in the model's reply point at these numbers, so the numbering has to match
// positions in the rubric's criteria vector.
constexpr char kEvaluationUser[] =
    "\n"
    "        Evaluate the following student answer against the given rubric:\n"
    "        \n"
    "        ### Question\n"
    "        Explain photosynthesis.\n"
    "\n"
    "        ### Reference Answer\n"
    "        Plants use light.\n"
    "\n"
    "        ### Student Answer\n"
    "        Plants make food.\n"
    "\n"
    "        ### Rubric Criteria\n"
    "        0: Names the inputs (2.0 marks)\n"
    "1: Names the outputs (3.0 marks)\n"
    "        \n"
    "\n"
    "        ### Evaluation Guidelines\n"
    "        For each criterion, determine if the student's answer fulfills it based on:\n"
    "        1. Accuracy of content\n"
    "        2. Completeness of the response\n"
    "        3. Appropriate use of terminology\n"
    "        \n"
    "        **Provide:**\n"
    "        1. List of criterion indices (0-based) that are fulfilled\n"
    "        2. Total awarded marks, summing the marks of fulfilled criteria\n"
    "        3. A short constructive feedback explaining the evaluation\n"
    "\n"
    "        ### Feedback Generation Rules\n"
    "        Provide **concise, constructive feedback** in a supportive, second-person tone.\n"
    "\n"
    "        **Feedback Requirements:**\n"
    "        1. Write **2–4 sentences** of feedback total.\n"
    "        2. Always address the student directly using “you” or “your”.\n"
    "        3. Begin with at least one **positive observation** (what was done well).\n"
    "        4. Then mention **specific areas for improvement**.\n"
    "        5. Avoid generic statements like “good answer” or “needs improvement”.\n"
    "        6. Reference the rubric criteria explicitly or implicitly.\n"
    "        7. Use **neutral and encouraging** language - avoid harsh or evaluative terms.\n"
    "        8. If the student meets all criteria, acknowledge this explicitly (e.g., “You met all the requirements…”).\n"
    "        9. If the student misses several criteria, summarize key gaps rather than listing all.\n"
    "        10. Do not restate the entire rubric or question; focus only on the student’s response.\n"
    "        11. generate feedback in plain text without markdown formatting.\n"
    "\n"
    "        Be fair but rigorous in your assessment.\n"
    "        ";

constexpr char kEvaluationSystem[] =
    "You are an expert educator evaluating student work. Be fair, consistent, and provide constructive feedback.";

// Each question entry ends with its own newline and entries are joined by another, which leaves
// the blank line between I1 and I2. The doubled backslashes are C++ escapes, so the sent text
// holds a single one, as in \frac.
constexpr char kAnswersheetUser[] =
    "\n"
    "        Parse the following OCR-extracted text from a student's answersheet and identify student answers to specific questions.\n"
    "        \n"
    "        ### Available Questions (format -> <question_id>: <question_text>):\n"
    "        - I1: T1\n"
    "\n"
    "- I2: T2\n"
    "\n"
    "        \n"
    "        ### Student Answersheet OCR Text:\n"
    "        \n"
    "--- Page 1 ---\n"
    "one\n"
    "\n"
    "--- Page 2 ---\n"
    "two\n"
    "\n"
    "        \n"
    "        ### Instructions:\n"
    "        1. Identify student answers that correspond to the questions listed above\n"
    "        2. For each answer found, determine:\n"
    "           - The **question ID** it corresponds to (must match one from the available questions)\n"
    "           - The **student's answer text** (clean up OCR errors where possible)\n"
    "           - The **page numbers** where this answer appears\n"
    "        3. Look for question numbers, labels, or context clues to match answers to questions\n"
    "        4. If an answer spans multiple pages, include all relevant page numbers\n"
    "        5. Clean up the answer text to remove OCR artifacts while preserving the student's actual response\n"
    "        6. If a question is attempted but the answer is unclear due to OCR issues, include it with a note\n"
    "        7. If an answer cannot be confidently matched to a question, keep it's question ID as \"Unknown\"\n"
    "        8. Ignore any content that does not appear to be a student answer (e.g. instructions, question text)\n"
    "        9. Do not shorten, summarize, or paraphrase student answers. Preserve all original content and structure, except for minor OCR corrections (spacing, punctuation, broken words).\n"
    "\n"
    "        ### Mathpix Markdown Conversion Rules\n"
    "        1. Convert all Mathpix Markdown content into **clear, readable plain text**:\n"
    "            - Convert inline or block LaTeX equations (e.g., `$E=mc^2$`, `$$\\frac{a}{b}$$`) into **plain math expressions** (e.g., “E = mc²”, “a/b”).\n"
    "            - Convert Markdown tables (`|`, `---`) into **text tables or bullet lists**, maintaining logical column order and data grouping.\n"
    "            - Keep lists, numbered steps, and indented structures intact (e.g., “1.”, “(a)”, “Step 1:”).\n"
    "            - Preserve mathematical symbols and relationships (`=`, `+`, `−`, `×`, `/`, `→`, `≥`, `∑`, etc.).\n"
    "            - Remove all Markdown formatting symbols (`$`, `$$`, `|`, `**`, `_`, `\\`, etc.).\n"
    "        2. Do **not** summarize, paraphrase, or simplify math expressions — represent them exactly in plain text.\n"
    "        3. Correct minor OCR issues (e.g., spacing, broken words, punctuation) while preserving the student’s original meaning.\n"
    "        4. Retain line breaks and paragraph separations to preserve visual and logical flow.\n"
    "        ";

constexpr char kAnswersheetSystem[] =
    "You are an expert at parsing student answersheets. You can accurately identify student responses, clean OCR text, and match answers to specific questions based on context and numbering.";

// Extraction sends this as its only message, with no system text beside it. The question list and
// page blocks are built in the same format as in the answersheet prompt.
constexpr char kExtractionUser[] =
    "\n"
    "        Extract the reference answer for the following question from the provided OCR text:\n"
    "\n"
    "        Questions: \n"
    "        - I1: T1\n"
    "\n"
    "- I2: T2\n"
    "\n"
    "\n"
    "        OCR Text:\n"
    "        \n"
    "--- Page 1 ---\n"
    "one\n"
    "\n"
    "--- Page 2 ---\n"
    "two\n"
    "\n"
    "\n"
    "        ## Instructions:\n"
    "        1. Identify the reference answer that corresponds to the question above.\n"
    "        2. Clean up any OCR artifacts while preserving the original meaning.\n"
    "        3. Return the cleaned reference answer text.\n"
    "        4. Look for question numbers, labels, or context clues to match answers to questions.\n"
    "        ";
// clang-format on

size_t count_of(const std::string& text, const std::string& piece) {
  // Counts matches at all start positions, including overlapping ones, because the search resumes
  // one character after the last match: "aa" is found twice in "aaa". The pieces searched for in
  // these tests cannot overlap themselves, so there the result is the plain number of occurrences.
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Builds the messages array with the system entry first. JSON arrays compare by position, so a
// task that sent the user message first would not match.
json system_and_user(std::string_view system, std::string_view user) {
  return json::array(
      {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}});
}

// A reply that arrives without an error but carries a refusal and null content. The tasks then
// have no parsed object to read, so they fail at the first field they ask for, not in the service
// call.
Reply refusal() {
  Reply reply;
  reply.refusal = "I can't help with that.";
  reply.content_null = true;
  return reply;
}

// Lines of captured output that are not usage lines ("-> task: ...").
std::vector<std::string> other_lines(const std::string& output) {
  // An empty line in the middle of the output is kept and would make an emptiness check fail. A
  // final newline adds no extra entry, since getline stops at the end of the stream.
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can only match at the start of the line, so this is a
    // prefix test. A line with "-> " further along is kept.
    if (line.rfind("-> ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

// Returns a new paper on each call, so a test that has answers written into its paper does not
// affect another. The order matters: I1 then I2 is the order in the prompts, and I2, the last one,
// is named in the extraction failure message.
std::shared_ptr<QuestionPaper> two_question_paper() {
  auto paper = std::make_shared<QuestionPaper>("Science", "English", "Grade 10");
  paper->add_question(Question("I1", "T1", 2.0));
  paper->add_question(Question("I2", "T2", 3.0));
  return paper;
}

// The marks add up to 5.0, which is the maximum the rubric test asks for and the total the
// evaluation test expects. Neither criterion is marked as fulfilled here.
Rubric two_criteria() {
  return Rubric({Criterion("Names the inputs", 2.0), Criterion("Names the outputs", 3.0)});
}

// Page 2 is written first on purpose of ordering: the expected prompts show page 1 before page 2.
const PageTexts kTwoPages = {{2, "two"}, {1, "one"}};

// Fixture for the tasks that need a server and a broker. GoogleTest builds a new fixture object
// for each test, so the broker is made afresh each time.
class TasksTest : public BrokerTest {
 protected:
  void SetUp() override {
    // The base class is set up before the broker is made, because make_broker comes from that base
    // and may rely on what its SetUp prepares.
    BrokerTest::SetUp();
    // Logging is switched on because many tests read the log file to check task names and INFO
    // texts.
    broker = make_broker(5, 50, /*logging=*/true);
  }

  // Bodies of the requests received so far.
  std::vector<json> bodies() const {
    // Copies the bodies in the order the server recorded them, so index 0 is the first request of
    // the test and back() is the latest. Requests made by helpers such as service_error_text are
    // in the list too.
    std::vector<json> out;
    for (const auto& request : server.requests()) out.push_back(request.body);
    return out;
  }
  // Reads the whole file again on each call. Text from earlier calls in the same test is still in
  // it, so a test that repeats an INFO text has to compare counts before and after.
  std::string log() const { return read_file(log_path); }
  // Both forms of a task sent one identical request each: these messages,
  // this schema, and a log entry with this task name and INFO text.
  void ExpectTwinRequests(const json& messages, const std::string& schema,
                          const std::string& task_name, const std::string& info) const {
    // Looks at all requests and log entries of the test, not just the latest, so it has to run
    // when exactly two calls have been made. The ASSERT leaves only this helper when it fails, and
    // the calling test carries on.
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["messages"], messages);
    EXPECT_EQ(sent[0]["response_format"]["json_schema"]["name"], schema);
    // Comparing the complete bodies extends the checks on the first request to the second, and
    // also covers the model name, the full schema and any other parameter.
    EXPECT_EQ(sent[1], sent[0]);
    // The separator right after the name keeps failed calls out of the count, since their entries
    // carry _FAILED between the name and the bar.
    EXPECT_EQ(count_of(log(), "TASK: " + task_name + " | "), 2u);
    EXPECT_EQ(count_of(log(), " | INFO: " + info + "\n"), 2u);
  }
  // What the client itself raises for a 400 reply, to compare task errors with.
  std::string service_error_text() {
    // Uses up one queued reply and leaves one more request on the server, so it is called before a
    // test queues its own replies. The client is called directly, without a task, to get the error
    // text free of any task prefix.
    server.enqueue(Reply::status_error(400, kErrorBody));
    try {
      broker->client->parse<ReferenceAnswerResponse>(broker->model, {});
    } catch (const std::exception& e) {
      // The text is copied into the returned string here, because the exception that owns it is
      // gone once the handler ends.
      return e.what();
    }
    // Reached only when parse returned normally. ADD_FAILURE marks the test as failed without
    // ending it, so an empty string still has to be returned.
    ADD_FAILURE() << "the client did not fail";
    return "";
  }

  // Shared by the helper and the failure tests, so that the error text taken from the client and
  // the one reported through a task stem from the same reply.
  static constexpr char kErrorBody[] = R"({"error": {"message": "bad request"}})";
  std::unique_ptr<ModelBroker> broker;
};

// --- prompt texts ------------------------------------------------------------

size_t literal_length(std::span<const internal::PromptItem> items) {
  // Adds up only the fixed parts of a prompt. Slots are skipped because their length depends on
  // the values filled in, so the sum stays the same for any question, subject or class.
  size_t n = 0;
  for (const auto& item : items) {
    if (!item.is_slot) n += py::length(item.literal);
  }
  return n;
}

TEST(PromptsTest, LiteralItemsHoldTheirStatedCharacterCounts) {
  using namespace internal;
  // Guards the wording of the templates: one added or lost space changes a sum. For example, the
  // reference answer system prompt has 18 characters before its subject slot and 117 after it,
  // which makes 135.
  const struct {
    const char* name;
    size_t length;
    size_t expected;
  } cases[] = {
      {"rubric user", literal_length(kRubricUserItems), 1805},
      {"rubric system", py::length(kRubricSystemPrompt), 174},
      {"reference answer user", literal_length(kRefAnswerUserItems), 1510},
      {"reference answer system", literal_length(kRefAnswerSystemItems), 135},
      {"question paper user", literal_length(kQuestionPaperUserItems), 1116},
      {"question paper system", literal_length(kQuestionPaperSystemItems), 185},
      {"evaluation user", literal_length(kEvaluationUserItems), 1801},
      {"answersheet user", literal_length(kAnswersheetUserItems), 2540},
      {"extraction user", literal_length(kExtractionUserItems), 490},
  };
  // EXPECT instead of ASSERT lets the loop finish, so one run reports all prompts whose length
  // differs, each by its name.
  for (const auto& c : cases) EXPECT_EQ(c.length, c.expected) << c.name;
}

TEST(PromptsTest, CombinedPageTextJoinsPagesInAscendingOrder) {
  // Each page becomes a newline, a header line, its text and a closing newline, so two joined
  // pages have a blank line between them. Sorting is by number: 10 comes after 3, where sorting as
  // text would put it between 1 and 3. A page with empty text keeps its header, and no pages give
  // an empty string.
  const struct {
    PageTexts pages;
    std::string expected;
  } cases[] = {
      {{{3, "c"}, {1, "a"}, {10, "j"}},
       "\n--- Page 1 ---\na\n\n--- Page 3 ---\nc\n\n--- Page 10 ---\nj\n"},
      {{}, ""},
      {{{2, ""}}, "\n--- Page 2 ---\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::combined_page_text(c.pages), c.expected);
}

TEST(PromptsTest, QuestionListTextSeparatesEntriesByAnEmptyLine) {
  // The entries are "- I1: T1\n" and "- I2: T2\n" with one more newline as separator. Nothing is
  // added after the last entry, so the result ends in a single newline.
  EXPECT_EQ(internal::question_list_text(*two_question_paper()), "- I1: T1\n\n- I2: T2\n");
  EXPECT_EQ(internal::question_list_text(QuestionPaper("S", "L", "C")), "");
}

// --- generate_rubric -------------------------------------------------------------

TEST_F(TasksTest, RubricSendsItsPromptsAndBuildsTheCriteria) {
  // The marks are sent as the integers 2 and 3, while the expected rubric is built from 2.0 and
  // 3.0, so whole numbers in the reply must be accepted as marks.
  const json reply = {{"criteria",
                       {{{"statement", "Names the inputs"}, {"mark", 2}},
                        {{"statement", "Names the outputs"}, {"mark", 3}}}}};
  // Two equal replies are queued, one for the blocking call and one for the coroutine. Equal
  // replies make it possible to compare the two results with each other.
  server.enqueue(Reply::json_content(reply));
  server.enqueue(Reply::json_content(reply));
  // Capturing starts before the calls so that anything they print ends up in the check below.
  StdoutCapture capture;

  const Rubric blocking =
      broker->generateRubric("Explain photosynthesis.", 5, "Grade 10", "Science");
  // aio::run waits for the coroutine's result. The blocking call has already finished by then, so
  // its request is the first one on the server and this one the second.
  const Rubric coroutine =
      aio::run(broker->generateRubric_async("Explain photosynthesis.", 5, "Grade 10", "Science"));

  ExpectTwinRequests(system_and_user(kRubricSystem, kRubricUser), "RubricResponse",
                     "generate_rubric", "Question marks: 5.0, Subject: Science");
  // Usage lines are allowed on standard output, but a successful task may print nothing else.
  EXPECT_THAT(other_lines(capture.take()), ::testing::IsEmpty());

  EXPECT_EQ(blocking, two_criteria());
  EXPECT_EQ(coroutine, blocking);
}

TEST_F(TasksTest, RubricShowsMarksAndReferenceAnswerInTheirTextForms) {
  // Shows how inputs turn into text: 5 is written as 5.0, 2.5 stays 2.5 and 10 becomes 10.0. Only
  // an empty reference answer is replaced by "Not provided"; a single space counts as given and is
  // sent as it is. The last row returns a mark of 12 for a maximum of 10 and expects it kept, so
  // the task does not hold the model's marks to the maximum.
  const struct {
    double max_marks;
    std::string reference_answer;
    json criteria;
    std::string marks_text;
    std::string reference_text;
    Rubric expected;
  } cases[] = {
      {5, "", json::array(), "5.0", "Not provided", Rubric()},
      {2.5, " ", json::array({{{"statement", ""}, {"mark", 0.5}}}), "2.5", " ",
       Rubric({Criterion("", 0.5)})},
      {10, "Light makes sugar.", json::array({{{"statement", "All of it"}, {"mark", 12}}}), "10.0",
       "Light makes sugar.", Rubric({Criterion("All of it", 12.0)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marks_text);
    server.enqueue(Reply::json_content({{"criteria", c.criteria}}));
    const Rubric rubric =
        broker->generateRubric("Q?", c.max_marks, "Grade 8", "Maths", c.reference_answer);
    // The list still holds the requests of earlier rows, so the latest body is taken. Index 1 is
    // the user message, after the system message.
    const std::string user = bodies().back()["messages"][1]["content"];
    // The text on both sides is part of the match, so the answer must fill its line exactly.
    // Without it, the row with a single space would match almost anywhere.
    EXPECT_THAT(user, HasSubstr("\n        Reference Answer: " + c.reference_text +
                                "\n        Class Level: "));
    // The maximum is filled in at two places in the prompt, and the next check covers the second
    // one, the sum the criteria should reach.
    EXPECT_THAT(user, HasSubstr("Maximum Marks: " + c.marks_text + "\n"));
    EXPECT_THAT(user, HasSubstr("sum to " + c.marks_text + "\n"));
    EXPECT_THAT(log(),
                HasSubstr(" | INFO: Question marks: " + c.marks_text + ", Subject: Maths\n"));
    EXPECT_EQ(rubric, c.expected);
  }
}

// --- generate_reference_answer -----------------------------------------------------

TEST_F(TasksTest, ReferenceAnswerSendsItsPromptsAndReturnsTheText) {
  // The spaces around the text are there to show that the answer is returned untrimmed.
  server.enqueue(Reply::json_content({{"reference_answer", " Light becomes sugar. "}}));
  server.enqueue(Reply::json_content({{"reference_answer", " Light becomes sugar. "}}));

  const std::string blocking =
      broker->generateRefAnswer("Explain photosynthesis.", two_criteria(), "Grade 10", "Science");
  const std::string coroutine = aio::run(broker->generateRefAnswer_async(
      "Explain photosynthesis.", two_criteria(), "Grade 10", "Science"));

  ExpectTwinRequests(system_and_user(kRefAnswerSystem, kRefAnswerUser), "ReferenceAnswerResponse",
                     "generate_reference_answer", "Question type: Science, Class: Grade 10");
  EXPECT_EQ(blocking, " Light becomes sugar. ");
  EXPECT_EQ(coroutine, blocking);
}

TEST_F(TasksTest, ReferenceAnswerWithoutCriteriaListsNothingAndAcceptsAnEmptyAnswer) {
  // An empty answer is a valid result, not a failure. The empty criteria slot leaves a line of
  // eight spaces, which stands before the template's own blank line in the check below.
  server.enqueue(Reply::json_content({{"reference_answer", ""}}));
  EXPECT_EQ(broker->generateRefAnswer("Q?", Rubric(), "Grade 10", "Science"), "");
  const std::string user = bodies().back()["messages"][1]["content"];
  EXPECT_THAT(user, HasSubstr("ensure full coverage:\n        \n        \n        ### Reference "
                              "answer requirements:\n"));
}

// --- parse_question_paper ------------------------------------------------------------

void expect_paper(const QuestionPaper& paper, const std::vector<Question>& questions) {
  // These three values do not come from the model's reply; the task copies them from its arguments
  // into the paper.
  EXPECT_EQ(paper.subject, "Mathematics");
  EXPECT_EQ(paper.language, "English");
  EXPECT_EQ(paper.class_level, "Grade 10");
  // Comparing the sizes first rules out extra questions, which the loop over the expected ones
  // would not notice.
  ASSERT_EQ(paper.get_question_ids().size(), questions.size());
  for (const Question& expected : questions) {
    const Question& got = paper.get_question(expected.q_id);
    EXPECT_EQ(got.text, expected.text);
    // Comparing the printed forms is stricter than comparing numbers, because it would also show a
    // difference between 5 and 5.0.
    EXPECT_EQ(py::repr(got.max_marks), py::repr(expected.max_marks));
  }
}

TEST_F(TasksTest, QuestionPaperSendsPagesInOrderAndBuildsTheQuestions) {
  // The second question has 0 marks, the value the prompt asks for when none are stated. It has to
  // be kept as a normal question and not dropped.
  const json reply = {{"questions",
                       {{{"q_id", "Q1"}, {"question_text", "Add 2 and 3."}, {"max_marks", 5}},
                        {{"q_id", "Q2"}, {"question_text", "Name a prime."}, {"max_marks", 0}}}}};
  server.enqueue(Reply::json_content(reply));
  server.enqueue(Reply::json_content(reply));
  const PageTexts pages = {{3, "c"}, {1, "a"}, {10, "j"}};

  const auto blocking = broker->parseQuestionPaper(pages, "Mathematics", "English", "Grade 10");
  const auto coroutine =
      aio::run(broker->parseQuestionPaper_async(pages, "Mathematics", "English", "Grade 10"));

  ExpectTwinRequests(system_and_user(kQuestionPaperSystem, kQuestionPaperUser),
                     "QuestionPaperResponse", "parse_question_paper",
                     "Subject: Mathematics, Language: English, Class: Grade 10, Pages: 3");
  // The class level is passed to the task but goes only into the log entry and the returned paper.
  // The whole messages array is searched, so the system text is covered as well.
  EXPECT_THAT(bodies()[0]["messages"].dump(), Not(HasSubstr("Grade 10")));
  const std::vector<Question> expected = {Question("Q1", "Add 2 and 3.", 5.0),
                                          Question("Q2", "Name a prime.", 0.0)};
  expect_paper(*blocking, expected);
  expect_paper(*coroutine, expected);
  // The helper above looks questions up by ID and does not see their order, so the order of the
  // reply is checked here.
  EXPECT_EQ(blocking->get_question_ids(), (std::vector<std::string>{"Q1", "Q2"}));
  EXPECT_EQ(coroutine->get_question_ids(), blocking->get_question_ids());
}

TEST_F(TasksTest, QuestionPaperOfNoPagesIsStillRequested) {
  // A reply is needed even without pages, since the task does not return early. The empty page
  // text leaves a line of eight spaces in the prompt, and the log reports 0 pages.
  server.enqueue(Reply::json_content({{"questions", json::array()}}));
  const auto paper = broker->parseQuestionPaper({}, "Mathematics", "English", "Grade 10");
  const std::string user = bodies().back()["messages"][1]["content"];
  EXPECT_THAT(user, HasSubstr("OCR Text:\n        \n        \n        Instructions:\n"));
  EXPECT_THAT(log(), HasSubstr(", Class: Grade 10, Pages: 0\n"));
  expect_paper(*paper, {});
}

// --- evaluate_answer -----------------------------------------------------------------

TEST_F(TasksTest, EvaluationSendsItsPromptsAndFollowsTheListedIndices) {
  // The model's own awarded_marks (4.0) is not used.
  const json reply = {{"fulfilled_criteria", {1}}, {"awarded_marks", 4.0}, {"feedback", "Good."}};
  server.enqueue(Reply::json_content(reply));
  server.enqueue(Reply::json_content(reply));

  const EvaluationResult blocking = broker->evaluateAnswer(
      "Plants make food.", "Explain photosynthesis.", two_criteria(), "Plants use light.");
  const EvaluationResult coroutine = aio::run(broker->evaluateAnswer_async(
      "Plants make food.", "Explain photosynthesis.", two_criteria(), "Plants use light."));

  ExpectTwinRequests(system_and_user(kEvaluationSystem, kEvaluationUser), "EvaluationResponse",
                     "evaluate_answer", "Max marks: 5.0");

  // Only index 1 is listed in the reply, so the second criterion alone is marked and the result is
  // its 3.0 marks, not the 4.0 the model stated.
  Rubric expected = two_criteria();
  expected.criteria[1].set_fulfill(true);
  for (const EvaluationResult* result : {&blocking, &coroutine}) {
    EXPECT_EQ(result->rubric, expected);
    EXPECT_EQ(py::repr(result->awarded_marks), "3.0");
    EXPECT_EQ(result->feedback, "Good.");
  }
  // The two forms differ here. The blocking one leaves the total and the list of indices unset,
  // while the coroutine fills in both: 2.0 + 3.0 gives 5.0, and the list is the one from the
  // reply. Code that uses either field has to check that it holds a value.
  EXPECT_FALSE(blocking.total_marks.has_value());
  EXPECT_FALSE(blocking.fulfilled_criteria_indices.has_value());
  ASSERT_TRUE(coroutine.total_marks.has_value());
  EXPECT_EQ(py::repr(*coroutine.total_marks), "5.0");
  EXPECT_EQ(coroutine.fulfilled_criteria_indices, (std::vector<int64_t>{1}));
}

TEST_F(TasksTest, EvaluationWorksOnACopyAndSumsFromTheIntegerZero) {
  const Rubric three({Criterion("a", 1.0), Criterion("b", 2.0), Criterion("c", 0.5)});
  // A rubric whose flags are already set shows that old flags do not survive: with nothing listed,
  // the result has no fulfilled criteria and 0 marks.
  Rubric all_fulfilled = three;
  for (Criterion& criterion : all_fulfilled.criteria) criterion.set_fulfill(true);
  // Indices 0 and 2 give 1.0 + 0.5 = 1.5. Listing 2 twice adds its mark once, and order does not
  // matter. Index 5 is ignored, and so are -1 and -3, which do not count from the end, leaving
  // only index 1 with 2.0. A sum to which nothing was added prints as 0, not 0.0, and the total of
  // an empty rubric does the same.
  const struct {
    const char* name;
    Rubric rubric;
    std::vector<int64_t> listed;
    std::vector<bool> fulfilled;
    std::string awarded;
    std::string total;
  } cases[] = {
      {"indices 0 and 2", three, {0, 2}, {true, false, true}, "1.5", "3.5"},
      {"repeated and unordered", three, {2, 0, 2}, {true, false, true}, "1.5", "3.5"},
      {"out of range", three, {5}, {false, false, false}, "0", "3.5"},
      {"negative and in range", three, {-1, 1, -3}, {false, true, false}, "2.0", "3.5"},
      {"none listed on a fulfilled rubric", all_fulfilled, {}, {false, false, false}, "0", "3.5"},
      {"no criteria", Rubric(), {}, {}, "0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = {
        {"fulfilled_criteria", c.listed}, {"awarded_marks", 9.0}, {"feedback", "f"}};
    server.enqueue(Reply::json_content(reply));
    server.enqueue(Reply::json_content(reply));
    // Kept to show that evaluation leaves the caller's rubric alone and sets the flags on the copy
    // inside the result.
    const Rubric before = c.rubric;
    const std::string info = " | INFO: Max marks: " + c.total + "\n";
    // Five of the rows log the same total of 3.5 into the same file, so only the increase during
    // this row says anything about its two calls.
    const size_t info_before = count_of(log(), info);

    const EvaluationResult blocking = broker->evaluateAnswer("s", "q", c.rubric, "r");
    const EvaluationResult coroutine =
        aio::run(broker->evaluateAnswer_async("s", "q", c.rubric, "r"));

    EXPECT_EQ(c.rubric, before);
    EXPECT_EQ(count_of(log(), info), info_before + 2);  // one entry per form
    for (const EvaluationResult* result : {&blocking, &coroutine}) {
      std::vector<bool> fulfilled;
      for (const Criterion& criterion : result->rubric.criteria) {
        fulfilled.push_back(criterion.is_fulfilled);
      }
      EXPECT_EQ(fulfilled, c.fulfilled);
      EXPECT_EQ(py::repr(result->awarded_marks), c.awarded);
    }
    EXPECT_EQ(py::repr(*coroutine.total_marks), c.total);
    // The list is handed back as the model sent it, with repeats, order and out-of-range values
    // intact. Which criteria count has to be read from the rubric's flags instead.
    EXPECT_EQ(*coroutine.fulfilled_criteria_indices, c.listed);
  }
}

TEST_F(TasksTest, EvaluationWithoutCriteriaSendsAnEmptyListing) {
  server.enqueue(Reply::json_content(
      {{"fulfilled_criteria", json::array()}, {"awarded_marks", 0}, {"feedback", ""}}));
  // The result is ignored, as only the prompt matters here. An empty reference answer stays empty
  // in this task, unlike in the rubric prompt, where "Not provided" takes its place.
  broker->evaluateAnswer("", "q", Rubric(), "");
  const std::string user = bodies().back()["messages"][1]["content"];
  EXPECT_THAT(user, HasSubstr("### Reference Answer\n        \n\n        ### Student Answer\n"
                              "        \n\n        ### Rubric Criteria\n        \n        \n\n"
                              "        ### Evaluation Guidelines\n"));
}

// --- parse_answersheet ---------------------------------------------------------------

TEST_F(TasksTest, AnswersheetKeepsOnlyAnswersToQuestionsOfThePaper) {
  // Covers three rules at once. The entry with the ID "Unknown" is not on the paper and is
  // dropped. The second answer for I1 replaces the first, both text and pages, instead of being
  // added to it. Page 7 is kept although only pages 1 and 2 were sent, so page numbers are not
  // checked against the input.
  const json reply = {{"answers",
                       {{{"q_id", "I1"}, {"answer_text", "first"}, {"page_numbers", {1}}},
                        {{"q_id", "Unknown"}, {"answer_text", "stray"}, {"page_numbers", {2}}},
                        {{"q_id", "I2"}, {"answer_text", "second"}, {"page_numbers", {2, 7}}},
                        {{"q_id", "I1"}, {"answer_text", "again"}, {"page_numbers", {2}}}}}};
  server.enqueue(Reply::json_content(reply));
  server.enqueue(Reply::json_content(reply));
  const auto paper = two_question_paper();
  StdoutCapture capture;

  const auto blocking = broker->parseAnswersheet(kTwoPages, paper);
  const auto coroutine = aio::run(broker->parseAnswersheet_async(kTwoPages, paper));

  // The question count in the INFO text comes from the paper and the page count from the input, so
  // both are 2 whatever the reply contains.
  ExpectTwinRequests(system_and_user(kAnswersheetSystem, kAnswersheetUser), "AnswersheetResponse",
                     "parse_answersheet", "Questions available: 2, Pages: 2");
  // The dropped answer is not mentioned on standard output.
  EXPECT_THAT(other_lines(capture.take()), ::testing::IsEmpty());

  // The subject, language and class level are taken from the paper, as the reply contains none of
  // them.
  for (const auto& sheet : {blocking, coroutine}) {
    EXPECT_EQ(sheet->subject, "Science");
    EXPECT_EQ(sheet->language, "English");
    EXPECT_EQ(sheet->class_level, "Grade 10");
    // I1 stays in front although its final answer was the last entry of the reply.
    EXPECT_EQ(sheet->get_question_ids(), (std::vector<std::string>{"I1", "I2"}));
    EXPECT_EQ(sheet->get_answer("I1").text, "again");
    EXPECT_EQ(sheet->get_answer("I1").pages, (std::vector<int64_t>{2}));
    EXPECT_EQ(sheet->get_answer("I2").text, "second");
    EXPECT_EQ(sheet->get_answer("I2").pages, (std::vector<int64_t>{2, 7}));
  }
}

TEST_F(TasksTest, AnswersheetForAPaperWithoutQuestionsIsStillRequested) {
  // The reply names a question, but the paper has none, so the answer is dropped and the sheet
  // ends up empty. The request is still sent, with empty question and page slots.
  server.enqueue(Reply::json_content(
      {{"answers", {{{"q_id", "Q1"}, {"answer_text", "x"}, {"page_numbers", {1}}}}}}));
  const auto paper = std::make_shared<QuestionPaper>("Science", "English", "Grade 10");
  const auto sheet = broker->parseAnswersheet({}, paper);
  const std::string user = bodies().back()["messages"][1]["content"];
  EXPECT_THAT(user,
              HasSubstr("<question_text>):\n        \n        \n        ### Student "
                        "Answersheet OCR Text:\n        \n        \n        ### Instructions:\n"));
  EXPECT_THAT(log(), HasSubstr(" | INFO: Questions available: 0, Pages: 0\n"));
  EXPECT_TRUE(sheet->get_question_ids().empty());
}

// --- extract_reference_answer --------------------------------------------------------

TEST_F(TasksTest, ExtractionStoresAnswersOfThePaperOnIt) {
  // One reply is enough, since this task is called in its blocking form only. As with
  // answersheets, the unknown ID X9 is dropped and the later entry for I1 wins.
  server.enqueue(Reply::json_content({{"reference_answers",
                                       {{{"q_id", "I1"}, {"reference_answer", "first"}},
                                        {{"q_id", "X9"}, {"reference_answer", "stray"}},
                                        {{"q_id", "I2"}, {"reference_answer", "second"}},
                                        {{"q_id", "I1"}, {"reference_answer", "later"}}}}}));
  const auto paper = two_question_paper();
  StdoutCapture capture;

  const auto answers = broker->parseReferenceAnswers(kTwoPages, paper);

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["messages"],
            json::array({{{"role", "user"}, {"content", std::string(kExtractionUser)}}}));
  EXPECT_EQ(sent[0]["response_format"]["json_schema"]["name"], "ReferenceAnswerKeysResponse");
  const std::string text = log();
  // The log is cut at the start of this entry before looking for INFO, so the check covers the
  // entry and whatever follows it. This task logs no INFO text.
  const size_t entry = text.find("TASK: extract_reference_answer | ");
  ASSERT_NE(entry, std::string::npos);
  EXPECT_THAT(text.substr(entry), Not(HasSubstr("INFO:")));
  EXPECT_THAT(other_lines(capture.take()), ::testing::IsEmpty());

  ASSERT_EQ(answers.size(), 2u);
  // Overwriting a value does not move its key: I1 was inserted first and stays first, although
  // "later" arrived after the answer for I2.
  EXPECT_EQ(answers.begin()->first, "I1");
  EXPECT_EQ(answers.at("I1"), "later");
  EXPECT_EQ(answers.at("I2"), "second");
  // The answers are also written into the caller's paper through the shared pointer, so a call to
  // this task changes its argument.
  EXPECT_EQ(paper->get_question("I1").reference_answer, "later");
  EXPECT_EQ(paper->get_question("I2").reference_answer, "second");
}

TEST_F(TasksTest, ExtractionPrintsItsFailureAndReturnsWhatItHas) {
  // Fetched before the loop, so that the reply it queues is used up before the first row adds its
  // own.
  const std::string service_error = service_error_text();
  const auto empty_paper = std::make_shared<QuestionPaper>("Science", "English", "Grade 10");
  // Unlike the other tasks, extraction prints a failure and returns an empty result instead of
  // throwing. The message names a single question, the paper's last one, even though the request
  // covered them all, and "unknown" if the paper has none. A refusal fails when reference_answers
  // is read from the missing parsed object.
  const struct {
    const char* name;
    Reply reply;
    std::shared_ptr<QuestionPaper> paper;
    std::string line;
  } cases[] = {
      {"service error", Reply::status_error(400, kErrorBody), two_question_paper(),
       "[ModelBroker]: Failed to extract reference answer for I2: " + service_error + "\n"},
      {"refusal", refusal(), two_question_paper(),
       "[ModelBroker]: Failed to extract reference answer for I2: 'NoneType' object has no "
       "attribute 'reference_answers'\n"},
      {"paper without questions", Reply::status_error(400, kErrorBody), empty_paper,
       "[ModelBroker]: Failed to extract reference answer for unknown: " + service_error + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    StdoutCapture capture;
    // Declared outside the macro because EXPECT_NO_THROW wraps its statement in a block of its
    // own, and the result is needed afterwards.
    OrderedDict<std::string, std::string> answers;
    EXPECT_NO_THROW(answers = broker->parseReferenceAnswers(kTwoPages, c.paper));
    EXPECT_TRUE(answers.empty());
    // Puts the newlines back that splitting removed. The comparison then covers the complete
    // remaining output, so an additional printed line or a missing message fails the row.
    std::string joined;
    for (const std::string& line : other_lines(capture.take())) joined += line + "\n";
    EXPECT_EQ(joined, c.line);
  }
}

TEST_F(TasksTest, ExtractionForAPaperWithoutQuestionsSkipsEveryEntry) {
  server.enqueue(
      Reply::json_content({{"reference_answers", {{{"q_id", "Q1"}, {"reference_answer", "x"}}}}}));
  const auto paper = std::make_shared<QuestionPaper>("Science", "English", "Grade 10");
  // An empty result alone could also mean a swallowed failure; here the reply is a valid one and
  // its only entry is skipped because Q1 is not on the paper.
  EXPECT_TRUE(broker->parseReferenceAnswers(kTwoPages, paper).empty());
  const std::string user = bodies().back()["messages"][0]["content"];
  EXPECT_THAT(user, HasSubstr("\n        Questions: \n        \n\n        OCR Text:\n"));
}

// --- failures ------------------------------------------------------------------------

TEST_F(TasksTest, FailuresInsideTheGuardCarryTheTaskPrefix) {
  const std::string service_error = service_error_text();
  const auto paper = two_question_paper();
  using Call = std::function<void(ModelBroker&)>;
  // The field column holds the first field a task reads from the parsed reply, because that name
  // appears in the error after a refusal. Both forms of a task share a prefix, except for
  // reference answers, where the coroutine adds "(async)". The parse_answersheet rows capture the
  // paper by reference, so it has to outlive the table.
  const struct {
    const char* task;
    const char* prefix;
    const char* field;
    Call call;
  } cases[] = {
      {"generate_rubric", "Failed to generate rubric: ", "criteria",
       [](ModelBroker& b) { b.generateRubric("q", 5, "c", "s"); }},
      {"generate_rubric", "Failed to generate rubric: ", "criteria",
       [](ModelBroker& b) { aio::run(b.generateRubric_async("q", 5, "c", "s")); }},
      {"generate_reference_answer", "Failed to generate reference answer: ", "reference_answer",
       [](ModelBroker& b) { b.generateRefAnswer("q", two_criteria(), "c", "s"); }},
      {"generate_reference_answer",
       "Failed to generate reference answer (async): ", "reference_answer",
       [](ModelBroker& b) { aio::run(b.generateRefAnswer_async("q", two_criteria(), "c", "s")); }},
      {"parse_question_paper", "Failed to parse question paper: ", "questions",
       [](ModelBroker& b) { b.parseQuestionPaper(kTwoPages, "s", "l", "c"); }},
      {"parse_question_paper", "Failed to parse question paper: ", "questions",
       [](ModelBroker& b) { aio::run(b.parseQuestionPaper_async(kTwoPages, "s", "l", "c")); }},
      {"evaluate_answer", "Failed to evaluate answer: ", "fulfilled_criteria",
       [](ModelBroker& b) { b.evaluateAnswer("a", "q", two_criteria(), "r"); }},
      {"evaluate_answer", "Failed to evaluate answer: ", "fulfilled_criteria",
       [](ModelBroker& b) { aio::run(b.evaluateAnswer_async("a", "q", two_criteria(), "r")); }},
      // With nothing to mark, the feedback is the first thing read.
      {"evaluate_answer", "Failed to evaluate answer: ", "feedback",
       [](ModelBroker& b) { b.evaluateAnswer("a", "q", Rubric(), "r"); }},
      {"evaluate_answer", "Failed to evaluate answer: ", "feedback",
       [](ModelBroker& b) { aio::run(b.evaluateAnswer_async("a", "q", Rubric(), "r")); }},
      {"parse_answersheet", "Failed to parse answersheet: ", "answers",
       [&paper](ModelBroker& b) { b.parseAnswersheet(kTwoPages, paper); }},
      {"parse_answersheet", "Failed to parse answersheet: ", "answers",
       [&paper](ModelBroker& b) { aio::run(b.parseAnswersheet_async(kTwoPages, paper)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string failed_entry = std::string("TASK: ") + c.task + "_FAILED | ";
    // Both forms log under the same task name and the evaluation rows use it four times, so the
    // count is taken before each row.
    const size_t failed_before = count_of(log(), failed_entry);
    // Each row runs twice, first with a 400 reply and then with a refusal, so both the failing
    // service call and the missing parsed object go through the same prefix.
    for (const bool refused : {false, true}) {
      server.enqueue(refused ? refusal() : Reply::status_error(400, kErrorBody));
      const std::string cause =
          refused ? std::string("'NoneType' object has no attribute '") + c.field + "'"
                  : service_error;
      try {
        c.call(*broker);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        // The message must be exactly the prefix followed by the cause. An exception that is not a
        // runtime_error is not caught here and would fail the test.
        EXPECT_EQ(std::string(e.what()), c.prefix + cause);
      }
    }
    // The service error is entered as a failed call; the refusal came back as a reply.
    EXPECT_EQ(count_of(log(), failed_entry), failed_before + 1);
  }
}

TEST_F(TasksTest, AMissingPaperFailsUnchangedBeforeAnyRequest) {
  // An empty shared pointer stands for a paper that was not given.
  const std::shared_ptr<QuestionPaper> none;
  // All three calls read the question IDs from the paper first. This includes extraction, which
  // prints its other failures: a missing paper is reported by an exception even there.
  const std::function<void()> calls[] = {
      [&] { broker->parseAnswersheet(kTwoPages, none); },
      [&] { aio::run(broker->parseAnswersheet_async(kTwoPages, none)); },
      [&] { broker->parseReferenceAnswers(kTwoPages, none); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      // The text has no task prefix, which shows that the paper is read before the part of the
      // task that adds one.
      EXPECT_EQ(std::string(e.what()), "'NoneType' object has no attribute 'get_question_ids'");
    }
  }
  // No reply was queued in this test, and none is needed, because the calls fail before anything
  // is sent.
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace corvexa_core::testing
