#include "assets/payload.hpp"

#include "assets/compress.hpp"
#include "assets/naming.hpp"

namespace cvk::assets {

Result<Payload> make_payload(const std::filesystem::path& asset, Compression compression) {
  if (compression == Compression::on) {
    CVK_TRY_ASSIGN(std::string hash, compress_payload(asset));
    return Payload{compressed_payload_path(asset), std::move(hash)};
  }
  CVK_TRY_ASSIGN(std::string hash, hash_payload(asset));
  return Payload{asset, std::move(hash)};
}

Result<std::vector<Payload>> make_payloads(const std::vector<std::filesystem::path>& assets, Compression compression) {
  std::vector<Payload> out;
  out.reserve(assets.size());
  for (const auto& asset : assets) {
    CVK_TRY_ASSIGN(Payload payload, make_payload(asset, compression));
    out.push_back(std::move(payload));
  }
  return out;
}

} // namespace cvk::assets
