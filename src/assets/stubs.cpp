// Placeholders until the prepare command lands.
#include "assets/prepare.hpp"

namespace cvk::assets {

Status prepare(const arguments::PrepareCmds&) { return fail("the prepare subcommand is not built yet"); }
Result<std::vector<std::filesystem::path>> walk_target_tree(const std::filesystem::path&) {
  return fail("tree walk not built yet");
}

} // namespace cvk::assets
