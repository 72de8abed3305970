// The outcome of an operation that can fail: success, or a failure that says
// what went wrong, in a text fit for a log line.
//
// Failures come in three kinds, so that a caller can answer each as it must:
// input that is malformed, input over a limit, and a failure of the
// operating system, which also keeps its error number.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace base {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  static Status Invalid(std::string message) { return Status(Kind::kInvalid, 0, std::move(message)); }
  static Status TooLarge(std::string message) { return Status(Kind::kTooLarge, 0, std::move(message)); }
  static Status System(int errorNumber, std::string message) {
    return Status(Kind::kSystem, errorNumber, std::move(message));
  }
  // Memory that was refused: a system failure with ENOMEM and the text
  // "cannot allocate memory".
  static Status NoMemory();
  // "<operation> <path>: <description of the error number>", e.g.
  // "open /x: no such file or directory".
  static Status PathError(std::string_view operation, std::string_view path, int errorNumber);

  bool ok() const { return kind_ == Kind::kOk; }
  bool isInvalid() const { return kind_ == Kind::kInvalid; }
  bool isTooLarge() const { return kind_ == Kind::kTooLarge; }
  bool isSystem() const { return kind_ == Kind::kSystem; }
  bool isNoMemory() const { return isSystem() && errorNumber_ == ENOMEM; }
  // The error number of a failure of the operating system, else 0.
  int errorNumber() const { return errorNumber_; }
  // What went wrong; empty on success.
  const std::string& message() const { return message_; }

 private:
  enum class Kind { kOk, kInvalid, kTooLarge, kSystem };
  Status(Kind kind, int errorNumber, std::string message)
      : kind_(kind), errorNumber_(errorNumber), message_(std::move(message)) {}

  Kind kind_ = Kind::kOk;
  int errorNumber_ = 0;
  std::string message_;
};

// The description of an error number as log lines write it, in lower case:
// "no such file or directory", "address already in use".
std::string errorText(int errorNumber);
// The same for an error code: a system error's description, or the code's
// own message in lower case.
std::string errorText(const std::error_code& code);

}  // namespace base
