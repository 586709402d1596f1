#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cvk::devserver {

// `text` made safe to stand in HTML, as the content of an element or as a quoted attribute value: "&",
// "<", ">", '"' and "'" become character references, and bytes that are not UTF-8 become U+FFFD. Every
// value a page shows passes through here.
std::string html_escape(std::string_view text);

// A size for people: "812 bytes", "1.4 KiB (1,434 bytes)", "3.2 MiB (3,355,443 bytes)".
std::string readable_size(std::uint64_t bytes);

// A manifest timestamp ("1700000000.5": seconds and nanoseconds since the epoch) as a UTC date and time,
// "2023-11-14 22:13:20 UTC"; the text itself when it is not of that form.
std::string readable_timestamp(std::string_view ts);

// An ISO 8601 UTC time ("2023-11-14T22:13:20Z") in the same form; the text itself when it is not one.
std::string readable_iso_time(std::string_view iso);

} // namespace cvk::devserver
