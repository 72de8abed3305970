// The recovery step's core: runs a piece of work and stops any failure that
// escapes it, logging "[Recovery] err=<description>\nstack=<stack text>" at
// level error on the system logger.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "serverlog/log_values.h"

namespace serverlog {

// Returns false when `work` raised a failure (which has then been logged).
bool runRecovering(const std::function<void()>& work);

// A failure's description: an exception's what(), or a fixed text for a
// thrown value that is not an exception.
std::string describe(const std::exception_ptr& failure);

// The stack text of the failure being handled (taken where it was thrown),
// or of the calling thread when there is none; its lines go into the log as
// they are.
Verbatim stackText();

}  // namespace serverlog
