// The process-wide logger. Every record starts with the local date and time
// ("2006/01/02 15:04:05 ") and ends with exactly one newline, and is handed to
// the destination in one write, so records of concurrent threads never
// interleave.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/error.hpp"

namespace support {

class SyslogClient;

namespace log {

// Where records go. Standard error until the start-up directs it elsewhere.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view record) = 0;
};

// Plain text of one operand. Texts are flagged so that the plain form can
// put blanks only between two neighbouring non-texts.
struct Operand {
  std::string text;
  bool is_text;
};

inline Operand ToOperand(std::string_view s) { return {std::string(s), true}; }
inline Operand ToOperand(const char* s) { return {std::string(s), true}; }
inline Operand ToOperand(const std::string& s) { return {s, true}; }
inline Operand ToOperand(const Error& e) { return {e.message, false}; }
inline Operand ToOperand(bool b) { return {b ? "true" : "false", false}; }
// bool and char have their own meaning; neither is printed as a number.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <Integer T>
Operand ToOperand(T n) {
  return {std::to_string(n), false};
}

// Texts of the record forms, without header.
std::string JoinLine(const std::vector<Operand>& operands);
std::string JoinPlain(const std::vector<Operand>& operands);
// "%s" takes the next operand's text, "%d" the next operand's text (an
// integer), "%%" is a percent sign.
std::string FormatText(std::string_view format, const std::vector<Operand>& operands);

// Adds the header and the final newline.
std::string MakeRecord(std::string_view text);

// The record as every sink writes it: a line break inside it becomes the two
// characters "\n" and any other control byte "\xHH", so that text from
// outside (a request body, a device property) cannot end the record early and
// forge a line of its own in the system log or on a terminal. A final newline
// is kept. Backslashes stay as they are, so escaping twice changes nothing.
std::string EscapeRecord(std::string_view record);

void SetSink(std::unique_ptr<Sink> sink);
std::unique_ptr<Sink> StderrSink();
std::unique_ptr<Sink> StdoutSink();
std::unique_ptr<Sink> SyslogSink(SyslogClient client);

// Hands one finished text to the sink as one record.
void Emit(std::string_view text);
[[noreturn]] void EmitFatal(std::string_view text);

template <class... A>
void Line(const A&... operands) {
  Emit(JoinLine({ToOperand(operands)...}));
}
template <class... A>
void Plain(const A&... operands) {
  Emit(JoinPlain({ToOperand(operands)...}));
}
template <class... A>
void Printf(std::string_view format, const A&... operands) {
  Emit(FormatText(format, {ToOperand(operands)...}));
}
template <class... A>
[[noreturn]] void FatalLine(const A&... operands) {
  EmitFatal(JoinLine({ToOperand(operands)...}));
}
template <class... A>
[[noreturn]] void FatalPlain(const A&... operands) {
  EmitFatal(JoinPlain({ToOperand(operands)...}));
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... operands) {
  EmitFatal(FormatText(format, {ToOperand(operands)...}));
}

}  // namespace log
}  // namespace support
