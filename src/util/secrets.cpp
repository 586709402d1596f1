/*
 * Takes a secret from a file's first line and, separately, blanks secrets passed as arguments. The
 * reader collects chunks until a line feed, the end of the input or the size limit. The blanking
 * walks argv once, looks each option up in the caller's table and overwrites secret values in
 * place, so whoever needs those values must copy them first.
 */
#include "util/secrets.hpp"

#include "util/files.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>

namespace cvk {

Result<std::string> read_secret_file(const std::filesystem::path& path) {
  CVK_TRY_ASSIGN(Fd fd, open_file(path, O_RDONLY | O_CLOEXEC));
  std::string value;
  bool line_ended = false;
  char buffer[4096];
  for (;;) {
    auto read = read_some(fd.get(), buffer, sizeof buffer);
    if (!read) return fail(about_file(std::move(read).error(), path));
    const std::size_t n = *read;
    if (n == 0) break;
    const std::string_view piece(buffer, n);
    const std::size_t end = piece.find('\n');
    // Without a line feed `end` is npos, and substr then takes the whole piece.
    value.append(piece.substr(0, end));
    if (value.size() > k_max_secret_bytes) break;
    if (end != std::string_view::npos) {
      line_ended = true;
      break;
    }
  }
  // A file written on Windows ends its line with CR LF: the carriage return is no part of the secret.
  if (line_ended && value.ends_with('\r')) value.pop_back();
  if (value.size() > k_max_secret_bytes) {
    return fail("its first line is longer than " + std::to_string(k_max_secret_bytes) + " bytes");
  }
  if (value.empty()) return fail("its first line is empty");
  return value;
}

namespace {

const OptionShape* shape_of(std::span<const OptionShape> options, std::string_view name) {
  auto found = std::find_if(options.begin(), options.end(), [name](const OptionShape& o) { return o.name == name; });
  return found == options.end() ? nullptr : &*found;
}

// The length stays the same, so the terminating null survives; an empty value is left alone.
void overwrite(char* value) { std::memset(value, 'x', std::strlen(value)); }

} // namespace

void hide_secret_values(int argc, char** argv, std::span<const OptionShape> options) {
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    const std::string_view text(arg);
    if (text == "--" || text.size() < 2 || text[0] != '-') return;
    const bool long_form = text[1] == '-';
    const std::size_t equals = text.find('=');
    // "--name=VALUE" and "--name VALUE"; "-nVALUE", "-n=VALUE" and "-n VALUE".
    const std::string_view name = long_form ? text.substr(0, equals) : text.substr(0, 2);
    const OptionShape* shape = shape_of(options, name);
    if (shape == nullptr || !shape->takes_value) continue;
    char* value = nullptr;
    if (long_form && equals != std::string_view::npos) {
      value = arg + equals + 1;
    } else if (!long_form && text.size() > 2) {
      // For "-p=abc" the value starts at index 3, for "-pabc" at 2.
      value = arg + (text[2] == '=' ? 3 : 2);
    } else if (i + 1 < argc) {
      // Stepping over the value, secret or not, keeps it from being read as an option or ending
      // the scan.
      value = argv[++i];
    }
    if (value != nullptr && shape->secret) overwrite(value);
  }
}

} // namespace cvk
