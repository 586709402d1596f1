#pragma once

#include "util/error.hpp"
#include "util/files.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cvk::backend {

// GET `url` through the client (proxies, trusted roots, redirects of GET) and hand its body, as it arrives,
// to `consume` as a source of bytes; nothing of it is kept beyond fixed buffers. The token goes along only to
// the backend's own origin. The client's error on failure (a refused status included), else what `consume`
// returned.
Status download(std::string_view url, const std::optional<std::string>& token,
                const std::function<Status(ByteSource&)>& consume);

} // namespace cvk::backend
