// Where nxcli writes: every line, results and errors alike, goes to one
// stream, standard output unless a test captured it.
#pragma once

#include <cstdio>
#include <string>

namespace nexalis::cli {

std::FILE* Out();
// printf to Out().
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While alive, Out() is a memory stream; Text() is what was written so far.
// Restores the previous stream when it ends.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  std::string Text();

 private:
  std::FILE* previous_;
  std::FILE* stream_;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

}  // namespace nexalis::cli
