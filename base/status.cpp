/*
 * Turns error numbers and error codes into lower-case log text, and builds system failures from
 * them.
 */
#include "base/status.h"

#include <cerrno>
#include <cstring>

#include "base/ascii.h"

namespace base {

Status Status::NoMemory() { return System(ENOMEM, errorText(ENOMEM)); }

std::string errorText(int errorNumber) {
  const char* description = strerrordesc_np(errorNumber);
  // When the C library gives no description, the number itself stands in, as "errno 9999".
  std::string text = description ? description : "errno " + std::to_string(errorNumber);
  if (!text.empty()) text[0] = toLower(text[0]);
  return text;
}

std::string errorText(const std::error_code& code) {
  // Codes of these two categories hold plain error numbers, so their text matches errorText(int).
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return errorText(code.value());
  std::string text = code.message();
  if (!text.empty()) text[0] = toLower(text[0]);
  return text;
}

Status Status::PathError(std::string_view operation, std::string_view path, int errorNumber) {
  std::string message;
  message.reserve(operation.size() + path.size() + 40);
  message.append(operation).append(" ").append(path).append(": ").append(errorText(errorNumber));
  return System(errorNumber, std::move(message));
}

}  // namespace base
