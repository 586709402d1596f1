#pragma once

// An error and its causes as the tests compare and print them.

#include "util/error.hpp"

#include <string>
#include <vector>

namespace cvk::test {

// The messages of an error chain, head first.
inline std::vector<std::string> chain(const Error& error) {
  std::vector<std::string> out;
  for (const Error* e = &error; e != nullptr; e = e->cause())
    out.push_back(e->message());
  return out;
}

// The messages of an error chain on one line, head first, for a failure message.
inline std::string chain_text(const Error& error) {
  std::string out = error.message();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause())
    out += " <- " + cause->message();
  return out;
}

} // namespace cvk::test
