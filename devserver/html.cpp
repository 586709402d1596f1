/*
 * Turns raw values into text for the server's pages: HTML escaping, sizes, and times in one UTC
 * format. The time functions share utc_text, whose empty result means failure and makes them
 * return their input unchanged.
 */
#include "html.hpp"

#include "util/text.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace cvk::devserver {

std::string html_escape(std::string_view text) {
  std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  // Going byte by byte is sound because the bytes of a multi-byte UTF-8 character are all 0x80 or
  // above and match no case.
  for (char c : valid) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out.push_back(c);
    }
  }
  return out;
}

namespace {

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever a multiple of three digits remains: 1434 gets one before its second
    // digit, giving 1,434.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string utc_text(std::time_t seconds) {
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return {};
  char text[40];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return {};
  return text;
}

} // namespace

std::string readable_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 3,355,443 bytes is 3276.8 KiB, then 3.2 MiB. TiB is the last unit, so larger values just grow.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return std::string(text) + " (" + grouped(bytes) + " bytes)";
}

std::string readable_timestamp(std::string_view ts) {
  std::string_view whole = ts.substr(0, ts.find('.'));
  long long seconds = 0;
  auto [end, err] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  // The digits must fill the whole part before the dot, so "12a" is returned as it came.
  if (whole.empty() || err != std::errc() || end != whole.data() + whole.size()) return std::string(ts);
  std::string text = utc_text(static_cast<std::time_t>(seconds));
  return text.empty() ? std::string(ts) : text;
}

std::string readable_iso_time(std::string_view iso) {
  std::tm tm{};
  std::string copy(iso);
  const char* end = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return copy;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  std::string text = utc_text(timegm(&tm));
  return text.empty() ? copy : text;
}

} // namespace cvk::devserver
