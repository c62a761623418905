// The one error type for template problems, and the failures of file access.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vantle {

// A problem in a template, reported as "file:line:col: message".
class ECompileError : public std::exception {
 public:
  ECompileError(std::string fileName, int line, int col, std::string message);

  const char* what() const noexcept override { return Message.c_str(); }
  // FileName + ":" + Line + ":" + Col + ": " + Message, without a line feed.
  std::string Format() const;

  std::string Message;
  std::string FileName;
  int Line;
  int Col;
};

// A file-system failure other than a template problem. Kind is one of
// "EFOpenError", "EFCreateError", "EReadError", "EWriteError"; the driver
// prints it as "<source>: <Kind>: <Message>".
class EFileError : public std::exception {
 public:
  EFileError(std::string kind, std::string message)
      : Kind(std::move(kind)), Message(std::move(message)) {}

  const char* what() const noexcept override { return Message.c_str(); }

  std::string Kind;
  std::string Message;
};

// Converts a 1-based byte offset into a 1-based line and byte column. Offsets
// below 1 give 1:1; offsets past the end are clamped to one past the last byte.
void OffsetToLineCol(std::string_view source, long long offset, int& line, int& col);

// Raises ECompileError at the 1-based byte `offset` of the raw `source`.
[[noreturn]] void CompileError(const std::string& fileName, std::string_view source,
                               long long offset, const std::string& message);

}  // namespace vantle
