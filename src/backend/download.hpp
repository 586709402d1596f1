#pragma once

#include "backend/session.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace cvk::backend {

class TransferEvents;

// GET each of `urls` through the client (proxies, trusted roots, redirects of GET), at most `session.transfers` at a
// time, each tried again as the session allows. The body of each goes, as it arrives, to `consume(i, source)`, which
// runs on a thread of its own (at most `session.transfers` at once) and is called again from the first byte when the
// download starts over; nothing of a body is kept beyond a fixed buffer. The session's token goes along only to the
// backend's own origin. `finished(i, status)` is called on the calling thread once both download and consumer are
// done, in any order: the client's error for a failed download (a refused status included), else what `consume`
// returned. Fails only when the transfers cannot be run at all.
Status download_all(const Session& session, const std::vector<std::string>& urls,
                    const std::function<Status(std::size_t, ByteSource&)>& consume,
                    const std::function<void(std::size_t, Status)>& finished, TransferEvents* events = nullptr);

} // namespace cvk::backend
