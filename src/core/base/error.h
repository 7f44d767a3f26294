#pragma once
// Failures travel as values: an empty Error is success, otherwise it carries the
// text that goes to the log and into an add-on's status.
#include <string>
#include <string_view>

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // "<op> <subject>: <system text for errnum>", e.g. "open /x/y: No such file or directory".
  static Error system(int errnum, std::string_view op, std::string_view subject);

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};
