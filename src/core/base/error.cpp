/*
 * Words a failed system call as an Error.
 */
#include "base/error.h"

#include <cstring>

Error Error::system(int errnum, std::string_view op, std::string_view subject) {
  std::string t(op);
  if (!subject.empty()) {
    t += ' ';
    t += subject;
  }
  t += ": ";
  t += std::strerror(errnum);
  // This constructor marks failure, even for errnum 0.
  return Error(std::move(t));
}
