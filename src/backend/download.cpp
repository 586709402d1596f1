#include "backend/download.hpp"

namespace cvk::backend {

Status download(std::string_view url, const std::optional<std::string>&, const std::function<Status(ByteSource&)>&) {
  return fail(std::string(url) + ": downloads are not available yet");
}

} // namespace cvk::backend
