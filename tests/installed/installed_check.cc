// Uses a module of each kind from the installed package: the broker with its
// embedded token data, the PDF extraction client and the facade's JSON import.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/model_broker/model_broker.h"
#include "corvexa_core/ocr_extractor/extractor_client.h"

int main() {
  setenv("OPENAI_API_KEY", "installed-check", 0);
  corvexa_core::ModelBroker broker("installed_check_tokens.log");
  if (broker._count_tokens("hello world") != 2) {
    std::cerr << "unexpected token count\n";
    return 1;
  }
  corvexa_core::ExtractorClient client;
  try {
    client.process_pdf("no-such-file.pdf");
    std::cerr << "a missing PDF was read\n";
    return 1;
  } catch (const std::exception&) {
  }
  corvexa_core::Corvexa corvexa;
  corvexa.configure(std::make_shared<corvexa_core::CovrexaConfig>(
      corvexa_core::CovrexaConfig{.token_log_file = "installed_check_tokens.log"}));
  auto paper = corvexa.question_paper_from_json(
      R"({"subject": "s", "class_level": "c",
          "questions": [{"q_id": "Q1", "question_text": "t", "max_marks": 1}]})");
  std::cout << "installed package works: " << paper->get_question_ids().size() << " question\n";
  return 0;
}
