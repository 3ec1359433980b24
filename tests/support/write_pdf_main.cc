// Writes a text-layer PDF with one page per input file (write_pdf).
//
//   write_pdf_main OUT.pdf PAGE.txt [PAGE.txt...]

#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pdf_writer.h"

// Reads all pages into memory before write_pdf is called, so an unreadable input ends the program
// with no output started. Exit status 2 means wrong usage, 1 a failed read or write.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: write_pdf_main OUT.pdf PAGE.txt [PAGE.txt...]\n";
    return 2;
  }
  std::vector<std::string> pages;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "write_pdf_main: cannot read " << argv[i] << "\n";
      return 1;
    }
    std::ostringstream text;
    // An empty file sets failbit on text, but str() still yields an empty page.
    text << in.rdbuf();
    pages.push_back(text.str());
  }
  try {
    testing_support::write_pdf(argv[1], pages);
  } catch (const std::exception& e) {
    std::cerr << "write_pdf_main: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
