#pragma once
// An operating-system I/O failure with its display text.
#include <string>
#include <system_error>

namespace parlix {

struct IoError {
  std::error_code code;
  std::string detail;  // optional context beyond the code's own text

  static IoError from_errno(int err, std::string detail = {}) {
    return IoError{std::error_code(err, std::generic_category()), std::move(detail)};
  }
  // "No such file or directory", or the detail when one was given
  std::string message() const { return detail.empty() ? code.message() : detail; }
};

}  // namespace parlix
