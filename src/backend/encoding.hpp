#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvk::backend {

// A tag or other text with every byte outside A-Z a-z 0-9 - . _ ~ written as %XX.
std::string percent_encode_tag(std::string_view text);

// Form pairs as "name=value" joined by "&": space as "+", bytes outside A-Z a-z 0-9 * - . _ as %XX.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The media type of a multipart file part, from the file name's extension; "application/octet-stream"
// for an unknown or missing extension.
std::string_view media_type_for(const std::filesystem::path& path);

// A name or file name made safe to stand between the double quotes of a multipart part header: `"` as %22,
// CR as %0D and LF as %0A, everything else unchanged.
std::string quote_safe_part_name(std::string_view name);

// `url` without the user name and password of its authority ("http://u:p@h/x" gives "http://h/x"); a text
// without "://" is taken as an authority followed by a path (a proxy address such as "u:p@h:3128").
std::string without_credentials(std::string_view url);

// `text` with the credentials of every "scheme://user:password@" inside it removed, for messages that quote
// text of other origin.
std::string scrub_credentials(std::string_view text);

// Whether `value` holds a control character (below 0x20, or 0x7F), which a header value must not carry.
bool has_control_character(std::string_view value);

} // namespace cvk::backend
