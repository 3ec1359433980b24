// The texts of the model tasks: every system and user prompt and every
// token-log note, kept as the items they are made of, in order. A literal
// item is sent exactly as written (line breaks, indentation, trailing spaces
// and typographic characters included); a Slot item is replaced by a value.
//
// Everything here is pure and safe to call from any thread.
#ifndef CORVEXA_CORE_MODEL_BROKER_INTERNAL_PROMPTS_H_
#define CORVEXA_CORE_MODEL_BROKER_INTERNAL_PROMPTS_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "corvexa_core/datastructures/page_texts.h"
#include "corvexa_core/datastructures/question_paper.h"
#include "corvexa_core/datastructures/rubric.h"

namespace corvexa_core::internal {

// The values that prompts put between their literal items.
enum class Slot {
  // The text of a single question, used by the rubric, reference answer and evaluation prompts.
  // Prompts that cover several questions at once use kQuestionsList instead. A new enumerator in
  // this enum also needs a field in SlotValues and a case in value_of, or its place in a prompt
  // stays empty.
  kQuestion,
  // Named by the rubric prompt, where a reference answer is optional, and by the evaluation
  // prompt, where the student's text is compared with it.
  kReferenceAnswer,
  // Occurs in kEvaluationUserItems alone. The answersheet prompt works on whole pages, so it takes
  // kCombinedText rather than this slot.
  kStudentAnswer,
  // The surrounding text already says "class", so the value should be the bare level: "8" gives
  // "appropriate in depth and tone** for class 8 students", while "Class 8" would repeat the word.
  kClassLevel,
  // The most widely used slot: it stands in the rubric, reference answer and question paper lists,
  // often twice in one list. The evaluation, answersheet and extraction prompts do not name it, so
  // the model is not told the subject there.
  kSubject,
  // Named three times in kQuestionPaperUserItems and in no other list. Two of those places are
  // followed by the word "language", so "Hindi" reads as "questions in Hindi language".
  kLanguage,
  // Appears in the rubric prompt, once as the stated maximum and once as the sum the criteria must
  // reach, and in the rubric log note. The reference answer and evaluation prompts do not name it;
  // marks reach them through the mark printed behind each criterion in kRubricText.
  kMaxMarks,
  // Filled with one of two layouts. The reference answer prompt needs only readable criteria,
  // which ref_answer_rubric_text writes with dashes; the evaluation prompt needs numbered ones
  // from evaluation_criteria_text, because the reply refers to criteria by index.
  kRubricText,
  // The answersheet prompt announces the format as question ID, colon, question text.
  // question_list_text writes that form behind a dash, so a change to its layout has to be matched
  // by the wording in kAnswersheetUserItems.
  kQuestionsList,
  // Holds OCR text of one or more pages. The page headings written by combined_page_text are what
  // the model can take page numbers from when the answersheet prompt asks on which pages an answer
  // appears.
  kCombinedText,
};

// One item of a prompt: a literal text, or the slot of a value. Both
// constructors are implicit so that an item list reads like the prompt.
struct PromptItem {
  // NOLINTNEXTLINE(google-explicit-constructor)
  constexpr PromptItem(const char* text) : literal(text) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  constexpr PromptItem(Slot value) : is_slot(true), slot(value) {}

  // A view onto the characters given to the constructor, not a copy, so they must outlive the
  // item; the lists below use string literals, which last for the whole program. The length is
  // found by looking for the terminating zero, so the pointer must not be null. Since assemble
  // adds no separator, cutting one literal into two or merging neighbours leaves the sent text
  // unchanged.
  std::string_view literal;  // empty for a slot
  // Set by the choice of constructor: a string leaves it false, a Slot makes it true. assemble
  // tests this flag and not whether literal is empty, so an item made from "" is still a literal
  // and simply adds nothing.
  bool is_slot = false;
  // The default is a real slot, so code that reads this field without checking is_slot first would
  // take a literal item for the question.
  Slot slot = Slot::kQuestion;  // meaningful only when is_slot
};

// The value of every slot an item list may name; a slot left unset is empty.
struct SlotValues {
  // These fields borrow the caller's characters, which must stay alive until assemble returns; the
  // result is a string of its own and needs them no longer. The order of the fields matters too:
  // the designated initializers in prompts.cc name them in this order, and moving a field can stop
  // those calls from compiling.
  std::string_view question{};
  // An empty value is not replaced by a default text. In the rubric prompt it would leave the
  // label "Reference Answer: " with nothing behind it, so the caller has to pass the wording for a
  // missing answer itself.
  std::string_view reference_answer{};
  std::string_view student_answer{};
  std::string_view class_level{};
  std::string_view subject{};
  std::string_view language{};
  // Text, because assemble does no number formatting: "5.0" gives "sum to 5.0" and "5" gives "sum
  // to 5". The caller's choice of form shows up in both places of the rubric prompt and in its
  // note.
  std::string_view max_marks{};
  // Usually several lines. The literal before the slot indents only the first one by eight spaces;
  // the following lines start at the left margin, since values are inserted without re-indenting.
  std::string_view rubric_text{};
  std::string_view questions_list{};
  // Text from combined_page_text begins with a line break, so the indentation in front of this
  // slot ends up on a line of its own and the first page heading starts at the left margin.
  std::string_view combined_text{};
};

// The items joined without separator, each slot replaced by its value.
std::string assemble(std::span<const PromptItem> items, const SlotValues& values);

// clang-format off

// --- generate_rubric -------------------------------------------------------

inline constexpr PromptItem kRubricUserItems[] = {
    "\n        Create a detailed **marking rubric** for evaluating student answers for the below question:\n",
    "        \n",
    "        ### Question Details\n",
    "        Question: ",
    Slot::kQuestion,
    "\n        Reference Answer: ",
    Slot::kReferenceAnswer,
    "\n        Class Level: ",
    Slot::kClassLevel,
    "\n        Subject: ",
    Slot::kSubject,
    "\n        Maximum Marks: ",
    Slot::kMaxMarks,
    "\n        \n",
    "        ### Rubric Requirements\n",
    "        1. Include **key evaluation criteria** that cover all important aspects of the question.\n",
    "        2. Criteria must be **specific, measurable, concise, short and non-overlapping**.\n",
    "        3. Criteria must have appropriate mark allocations that sum to ",
    Slot::kMaxMarks,
    "\n        4. Ensure the rubric is **appropriate for class ",
    Slot::kClassLevel,
    "** students.\n        5. Follow **best assessment practices** for ",
    Slot::kSubject,
    ".\n",
    "        6. Include **one criterion for word limit or clarity of expression**, unless:\n",
    "            - The question is **objective**, or\n",
    "            - The **maximum marks < 3** \n",
    "        7. If maximum marks is less than 3, create only one criterion and it can not be related to word limit.\n",
    "        8. For **objective questions**, focus only on **accuracy and correctness**, *do not* include explanation of criteria or the answer.\n",
    "        9. Use the **reference answer (if provided)** to guide the content and focus of criteria.\n",
    "        10. Each criterion should assess a unique aspect of the answer, avoid overlap or repetition between criteria.\n",
    "        11. Allocate marks proportionally to the importance or difficulty of each criterion, ensuring logical balance.\n",
    "        12. Phrase each criterion as an **observable outcome or measurable behavior**, such as “Demonstrates understanding of…” or “Accurately identifies…”.\n",
    "\n        ### Each criterion should have:\n",
    "        - A clear statement describing what to look for\n",
    "        - no explanation of mark allocation\n",
    "\n        Ensure the criteria are clear, complete, and consistent.\n",
    "        ",
};

// Has no slots, so it is a plain view that can be used directly without assemble. Making it depend
// on a value such as the subject would mean turning it into an item list with a function of its
// own, as kRefAnswerSystemItems has.
inline constexpr std::string_view kRubricSystemPrompt =
    "You are an expert educator of CBSE curriculum in India, creating assessment rubrics. Generate criteria that are clear, specific, and appropriate for the given academic level.";

// The colons, commas and spaces belong to the literals because nothing is added between items.
// Marks "5.0" and subject "Science" give "Question marks: 5.0, Subject: Science".
inline constexpr PromptItem kRubricInfoItems[] = {
    "Question marks: ",
    Slot::kMaxMarks,
    ", Subject: ",
    Slot::kSubject,
};

// --- generate_reference_answer -----------------------------------------------

inline constexpr PromptItem kRefAnswerUserItems[] = {
    "\n        Generate a comprehensive reference answer for the following question:\n",
    "        \n",
    "        ### Question Details\n",
    "        Question: ",
    Slot::kQuestion,
    "\n        Class Level: ",
    Slot::kClassLevel,
    "\n        Subject: ",
    Slot::kSubject,
    "\n        \n",
    "        ### Rubric Criteria\n",
    "        Use the following rubric criteria as a guide to ensure full coverage:\n",
    "        ",
    Slot::kRubricText,
    "\n        \n",
    "        ### Reference answer requirements:\n",
    "        1. Write an answer that is **appropriate in depth and tone** for class ",
    Slot::kClassLevel,
    " students.\n",
    "        2. Address **every point** mentioned in the rubric criteria clearly and accurately.\n",
    "        3. Ensure the response is **organized, coherent, and logically structured**.\n",
    "        4. Use appropriate ",
    Slot::kSubject,
    " terminology\n",
    "        5. For **objective questions**, give **only the correct answer**, in the format:  \n",
    "            Example - **(a) The mitochondria produce energy for the cell.**  \n",
    "            Do **not** elaborate or provide explanations for objective questions.\n",
    "        6. The **word count and level of detail** should be suitable for the **marks allocated**.\n",
    "        7. Maintain **clarity, precision, and correctness** throughout.\n",
    "        8. For questions worth fewer than 3 marks, keep the answer **brief and factual**, without long elaboration.\n",
    "        9. generate the answer in **plain text format**, avoiding markdown or special formatting.\n",
    "\n        \n",
    "        - The answer should serve as an example response that would fulfill all rubric criteria.\n",
    "        - Provide only the **final reference answer**, without any introductory or explanatory text.\n",
    "        ",
};

// The spaces next to the slot are part of the two literals: "Science" gives "You are an expert
// Science teacher creating reference answers." An empty subject would leave two spaces in a row.
inline constexpr PromptItem kRefAnswerSystemItems[] = {
    "You are an expert ",
    Slot::kSubject,
    " teacher creating reference answers. Write comprehensive, accurate answers appropriate for the specified class level.",
};

inline constexpr PromptItem kRefAnswerInfoItems[] = {
    "Question type: ",
    Slot::kSubject,
    ", Class: ",
    Slot::kClassLevel,
};

// --- parse_question_paper ------------------------------------------------------

inline constexpr PromptItem kQuestionPaperUserItems[] = {
    "\n        Parse the following OCR-extracted text from a ",
    Slot::kSubject,
    " question paper and extract all questions.\n        \n        Subject: ",
    Slot::kSubject,
    "\n        Target Language: ",
    Slot::kLanguage,
    "\n        \n        OCR Text:\n        ",
    Slot::kCombinedText,
    "\n        \n        Instructions:\n",
    "        1. Identify all questions in the text\n",
    "        2. If the text is multilingual, focus only on questions in ",
    Slot::kLanguage,
    " language\n",
    "        3. For each question, determine:\n",
    "           - A unique question ID (e.g., \"Q1\", \"1a\", \"2(i)\", etc. based on the numbering in the paper)\n",
    "           - The complete question text (clean up OCR errors where possible)\n",
    "           - The maximum marks for the question (look for marks mentioned like \"[5 marks]\", \"(10)\", \"2x4\", \"2x3=6\", etc.)\n",
    "        4. Ignore headers, instructions, or non-question content\n",
    "        5. If marks are not explicitly mentioned, keep the marks as 0\n",
    "        6. Clean up the question text to remove OCR artifacts while preserving mathematical symbols and formatting\n",
    "        7. Ensure question IDs follow the original numbering scheme from the paper\n",
    "        \n        Return only the questions that are clearly identifiable and in ",
    Slot::kLanguage,
    " language.\n        ",
};

// Both slots are filled from the single subject field, so the role and the mark allocation
// sentence name the same subject: "Maths" gives "an expert Maths educator" and later "allocations
// for Maths questions."
inline constexpr PromptItem kQuestionPaperSystemItems[] = {
    "You are an expert ",
    Slot::kSubject,
    " educator with experience in parsing question papers. You can accurately identify questions, clean OCR text, and determine appropriate mark allocations for ",
    Slot::kSubject,
    " questions.",
};

// --- evaluate_answer ---------------------------------------------------------

inline constexpr PromptItem kEvaluationUserItems[] = {
    "\n        Evaluate the following student answer against the given rubric:\n",
    "        \n        ### Question\n        ",
    Slot::kQuestion,
    "\n\n        ### Reference Answer\n        ",
    Slot::kReferenceAnswer,
    "\n\n        ### Student Answer\n        ",
    Slot::kStudentAnswer,
    "\n\n        ### Rubric Criteria\n        ",
    Slot::kRubricText,
    "\n        \n\n        ### Evaluation Guidelines\n",
    "        For each criterion, determine if the student's answer fulfills it based on:\n",
    "        1. Accuracy of content\n",
    "        2. Completeness of the response\n",
    "        3. Appropriate use of terminology\n",
    "        \n        **Provide:**\n",
    "        1. List of criterion indices (0-based) that are fulfilled\n",
    "        2. Total awarded marks, summing the marks of fulfilled criteria\n",
    "        3. A short constructive feedback explaining the evaluation\n",
    "\n        ### Feedback Generation Rules\n",
    "        Provide **concise, constructive feedback** in a supportive, second-person tone.\n",
    "\n        **Feedback Requirements:**\n",
    "        1. Write **2–4 sentences** of feedback total.\n",
    "        2. Always address the student directly using “you” or “your”.\n",
    "        3. Begin with at least one **positive observation** (what was done well).\n",
    "        4. Then mention **specific areas for improvement**.\n",
    "        5. Avoid generic statements like “good answer” or “needs improvement”.\n",
    "        6. Reference the rubric criteria explicitly or implicitly.\n",
    "        7. Use **neutral and encouraging** language - avoid harsh or evaluative terms.\n",
    "        8. If the student meets all criteria, acknowledge this explicitly (e.g., “You met all the requirements…”).\n",
    "        9. If the student misses several criteria, summarize key gaps rather than listing all.\n",
    "        10. Do not restate the entire rubric or question; focus only on the student’s response.\n",
    "        11. generate feedback in plain text without markdown formatting.\n",
    "\n        Be fair but rigorous in your assessment.\n        ",
};

// Fixed text without subject or class level. Whatever is specific to a question, including the
// marks to award, reaches the model through kEvaluationUserItems.
inline constexpr std::string_view kEvaluationSystemPrompt =
    "You are an expert educator evaluating student work. Be fair, consistent, and provide constructive feedback.";

// --- parse_answersheet -------------------------------------------------------

inline constexpr std::string_view kAnswersheetSystemPrompt =
    "You are an expert at parsing student answersheets. You can accurately identify student responses, clean OCR text, and match answers to specific questions based on context and numbering.";

// The questions come before the OCR text, and the instructions refer back to them as "listed
// above", so the order of the two slots must stay. The model is told to use the ID "Unknown" for
// an answer it cannot match, so code that looks up returned IDs has to expect one that is not in
// the list. In the conversion rules a doubled backslash in the source is one backslash in the
// prompt: "\\frac" is sent as "\frac".
inline constexpr PromptItem kAnswersheetUserItems[] = {
    "\n        Parse the following OCR-extracted text from a student's answersheet and identify student answers to specific questions.\n",
    "        \n        ### Available Questions (format -> <question_id>: <question_text>):\n        ",
    Slot::kQuestionsList,
    "\n        \n        ### Student Answersheet OCR Text:\n        ",
    Slot::kCombinedText,
    "\n        \n        ### Instructions:\n",
    "        1. Identify student answers that correspond to the questions listed above\n",
    "        2. For each answer found, determine:\n",
    "           - The **question ID** it corresponds to (must match one from the available questions)\n",
    "           - The **student's answer text** (clean up OCR errors where possible)\n",
    "           - The **page numbers** where this answer appears\n",
    "        3. Look for question numbers, labels, or context clues to match answers to questions\n",
    "        4. If an answer spans multiple pages, include all relevant page numbers\n",
    "        5. Clean up the answer text to remove OCR artifacts while preserving the student's actual response\n",
    "        6. If a question is attempted but the answer is unclear due to OCR issues, include it with a note\n",
    "        7. If an answer cannot be confidently matched to a question, keep it's question ID as \"Unknown\"\n",
    "        8. Ignore any content that does not appear to be a student answer (e.g. instructions, question text)\n",
    "        9. Do not shorten, summarize, or paraphrase student answers. Preserve all original content and structure, except for minor OCR corrections (spacing, punctuation, broken words).\n",
    "\n        ### Mathpix Markdown Conversion Rules\n",
    "        1. Convert all Mathpix Markdown content into **clear, readable plain text**:\n",
    "            - Convert inline or block LaTeX equations (e.g., `$E=mc^2$`, `$$\\frac{a}{b}$$`) into **plain math expressions** (e.g., “E = mc²”, “a/b”).\n",
    "            - Convert Markdown tables (`|`, `---`) into **text tables or bullet lists**, maintaining logical column order and data grouping.\n",
    "            - Keep lists, numbered steps, and indented structures intact (e.g., “1.”, “(a)”, “Step 1:”).\n",
    "            - Preserve mathematical symbols and relationships (`=`, `+`, `−`, `×`, `/`, `→`, `≥`, `∑`, etc.).\n",
    "            - Remove all Markdown formatting symbols (`$`, `$$`, `|`, `**`, `_`, `\\`, etc.).\n",
    "        2. Do **not** summarize, paraphrase, or simplify math expressions — represent them exactly in plain text.\n",
    "        3. Correct minor OCR issues (e.g., spacing, broken words, punctuation) while preserving the student’s original meaning.\n",
    "        4. Retain line breaks and paragraph separations to preserve visual and logical flow.\n        ",
};

// --- extract_reference_answer (a user message only) ----------------------------

inline constexpr PromptItem kExtractionUserItems[] = {
    "\n        Extract the reference answer for the following question from the provided OCR text:\n",
    "\n        Questions: \n        ",
    Slot::kQuestionsList,
    "\n\n        OCR Text:\n        ",
    Slot::kCombinedText,
    "\n\n        ## Instructions:\n",
    "        1. Identify the reference answer that corresponds to the question above.\n",
    "        2. Clean up any OCR artifacts while preserving the original meaning.\n",
    "        3. Return the cleaned reference answer text.\n",
    "        4. Look for question numbers, labels, or context clues to match answers to questions.\n        ",
};

// clang-format on

// --- assembled texts -----------------------------------------------------------

// `reference_answer` is the text to show ("Not provided" when there is none);
// `max_marks` is the marks in their text form (5.0).
std::string rubric_user_prompt(std::string_view question, std::string_view reference_answer,
                               std::string_view class_level, std::string_view subject,
                               std::string_view max_marks);
// "Question marks: <max_marks>, Subject: <subject>".
std::string rubric_additional_info(std::string_view max_marks, std::string_view subject);

// All four parameters have the same type, so swapped arguments compile and merely produce a wrong
// prompt. Class level comes before subject here, but after it in ref_answer_additional_info.
// rubric_text is expected to be already laid out, as ref_answer_rubric_text does, so the rubric
// has to exist before this prompt is built.
std::string ref_answer_user_prompt(std::string_view question, std::string_view class_level,
                                   std::string_view subject, std::string_view rubric_text);
// The text speaks of "the specified class level" without giving one; ref_answer_user_prompt
// supplies it, so the two messages belong together.
std::string ref_answer_system_prompt(std::string_view subject);
// "Question type: <subject>, Class: <class_level>".
std::string ref_answer_additional_info(std::string_view subject, std::string_view class_level);

// combined_text goes in once, ahead of the instructions. The prompt asks for 0 marks where the
// paper states none, so a 0 in the reply can mean "not given" rather than a question worth
// nothing.
std::string question_paper_user_prompt(std::string_view subject, std::string_view language,
                                       std::string_view combined_text);
// Takes no language: the restriction to one language is stated in question_paper_user_prompt, and
// this message sets only the role.
std::string question_paper_system_prompt(std::string_view subject);
// "Subject: <s>, Language: <l>, Class: <c>, Pages: <number of pages given>".
std::string question_paper_additional_info(std::string_view subject, std::string_view language,
                                           std::string_view class_level, size_t pages);

// rubric_text should come from evaluation_criteria_text. The dashed form of ref_answer_rubric_text
// carries no numbers, although the prompt asks for the 0-based indices of the fulfilled criteria.
// With "0: Names the gas (1.0 marks)" and "1: Gives the equation (2.0 marks)", an answer that
// meets only the second should come back as index 1 with 2 marks.
std::string evaluation_user_prompt(std::string_view question, std::string_view reference_answer,
                                   std::string_view student_answer, std::string_view rubric_text);
// "Max marks: <max_marks>".
std::string evaluation_additional_info(std::string_view max_marks);

// Takes the layouts of question_list_text and combined_page_text. An empty questions_list is not
// refused: the heading for the available questions then stands without entries, and the model has
// no ID to match.
std::string answersheet_user_prompt(std::string_view questions_list,
                                    std::string_view combined_text);
// "Questions available: <questions>, Pages: <pages>".
std::string answersheet_additional_info(size_t questions, size_t pages);

// Has the same parameters as answersheet_user_prompt but asks only for the cleaned reference
// answer, without page numbers or question IDs. As no system prompt goes with it, everything the
// model is told about the task has to be in this text.
std::string extraction_user_prompt(std::string_view questions_list, std::string_view combined_text);

// --- texts shared by several prompts -------------------------------------------

// Each page in ascending page order as "\n--- Page <n> ---\n<text>\n", the
// blocks directly one after another; empty for no pages.
std::string combined_page_text(const PageTexts& extracted_texts);

// One line "- <q_id>: <text>\n" per question in get_question_ids() order, the
// lines joined with "\n" (so one empty line between entries); empty for a
// paper without questions.
std::string question_list_text(const QuestionPaper& question_paper);

// The criteria of a reference-answer prompt: "- <statement> (<mark> marks)"
// per criterion, joined with "\n", no line break after the last.
std::string ref_answer_rubric_text(const Rubric& rubric);

// The criteria of an evaluation prompt: "<index>: <statement> (<mark> marks)"
// per criterion with its 0-based index, joined with "\n".
std::string evaluation_criteria_text(const Rubric& rubric);

}  // namespace corvexa_core::internal

#endif  // CORVEXA_CORE_MODEL_BROKER_INTERNAL_PROMPTS_H_
