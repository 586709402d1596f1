/*
 * Builds errors from errno values and turns error chains into text. The stored errno code marks a
 * platform error, and a flag records that its message already names a file. So an error passed up
 * through several callers gets a path once, from the first that adds it.
 */
#include "util/error.hpp"

#include "util/text.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

namespace cvk {

Error system_error(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return Error::system(std::string(text) + " (os error " + std::to_string(errnum) + ")", errnum);
}

Error last_system_error() { return system_error(errno); }

Error system_error(int errnum, const std::filesystem::path& path) { return about_file(system_error(errnum), path); }

Error last_system_error(const std::filesystem::path& path) { return system_error(errno, path); }

Error about_file(Error error, const std::filesystem::path& path) {
  if (error.m_system_code == 0 || error.m_names_file) return error;
  error.m_message = debug_quoted(lossy_path(path)) + ": " + error.m_message;
  error.m_names_file = true;
  return error;
}

// The text is made anew from the stored errno value rather than by cutting the path off, so a
// cause would not carry over.
Error without_file(const Error& error) {
  if (!error.m_names_file) return error;
  return system_error(error.m_system_code);
}

namespace {

// Indents continuation lines only; the caller places the first.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

} // namespace

std::string error_chain_text(const Error& error) {
  std::string out = error.message();
  for (const Error* c = error.cause(); c != nullptr; c = c->cause()) {
    // Empty messages add no separator: "a", "" and "b" give "a: b".
    if (!out.empty() && !c->message().empty()) out += ": ";
    out += c->message();
  }
  return out;
}

std::string format_error_report(const Error& error) {
  std::string out = "Error: " + error.message();
  std::vector<const Error*> causes;
  for (const Error* c = error.cause(); c != nullptr; c = c->cause())
    causes.push_back(c);
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes[0]->message(), "    ");
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        std::string index = std::to_string(i);
        out += '\n';
        // Index 0 becomes "    0: ", seven columns wide, matching the indent of continuation lines
        // below.
        out += std::string(index.size() < 5 ? 5 - index.size() : 0, ' ') + index + ": ";
        append_indented(out, causes[i]->message(), "       ");
      }
    }
  }
  out += '\n';
  return out;
}

} // namespace cvk
