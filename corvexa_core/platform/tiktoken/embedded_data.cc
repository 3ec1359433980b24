/*
 * Puts the rank files into the binary at assembly time and hands them out by encoding name as
 * views of static storage, so a lookup copies nothing and the caller frees nothing.
 */
#include "corvexa_core/platform/tiktoken/internal/embedded_data.h"

// Each file goes into .rodata between a begin and an end label. The path
// comes from the build (TIKTOKEN_DATA_DIR); CMake rebuilds this object when a
// file changes.
#define TIKTOKEN_EMBED(symbol, file)          \
  __asm__(                                    \
      ".pushsection .rodata\n"                \
      ".balign 16\n"                          \
      ".globl " #symbol                       \
      "_begin\n"                              \
      ".hidden " #symbol "_begin\n" #symbol   \
      "_begin:\n"                             \
      ".incbin \"" TIKTOKEN_DATA_DIR "/" file \
      "\"\n"                                  \
      ".globl " #symbol                       \
      "_end\n"                                \
      ".hidden " #symbol "_end\n" #symbol     \
      "_end:\n"                               \
      ".byte 0\n"                             \
      ".popsection\n");                       \
  extern "C" const char symbol##_begin[];     \
  extern "C" const char symbol##_end[];

// The first argument is pasted into the _begin and _end symbols that embedded_ranks reads; the
// second must be a string literal, as it is joined to the directory inside the assembler text.
TIKTOKEN_EMBED(corvexa_tiktoken_cl100k_base, "cl100k_base.tiktoken")
TIKTOKEN_EMBED(corvexa_tiktoken_o200k_base, "o200k_base.tiktoken")

namespace corvexa_core::tiktoken {

std::string_view embedded_ranks(std::string_view encoding_name) {
  if (encoding_name == "cl100k_base") {
    // The end label precedes the macro's zero byte, so a 10-byte file gives length 10, with the
    // zero just past the view.
    return {
        corvexa_tiktoken_cl100k_base_begin,
        static_cast<size_t>(corvexa_tiktoken_cl100k_base_end - corvexa_tiktoken_cl100k_base_begin)};
  }
  if (encoding_name == "o200k_base") {
    return {
        corvexa_tiktoken_o200k_base_begin,
        static_cast<size_t>(corvexa_tiktoken_o200k_base_end - corvexa_tiktoken_o200k_base_begin)};
  }
  // Names match exactly, so "CL100K_BASE" also ends here.
  return {};
}

}  // namespace corvexa_core::tiktoken
