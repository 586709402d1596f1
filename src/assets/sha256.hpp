#pragma once

#include "util/sha256.hpp"

namespace cvk::assets {

using cvk::Digest;
using cvk::digest_hex;
using cvk::Sha256;

} // namespace cvk::assets
