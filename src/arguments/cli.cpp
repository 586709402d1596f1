/*
 * Holds the process's single options record: store_cli fills it once, cli() then lends it out by
 * reference, and a second store or an early read aborts.
 */
#include "arguments/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace cvk::arguments {

namespace {

std::unique_ptr<Cli>& slot() {
  static std::unique_ptr<Cli> s_cli;
  return s_cli;
}

[[noreturn]] void internal_fault(const char* what) {
  std::fprintf(stderr, "internal fault: %s\n", what);
  std::abort();
}

} // namespace

void store_cli(Cli value) {
  if (slot()) internal_fault("options record stored twice");
  slot() = std::make_unique<Cli>(std::move(value));
}

const Cli& cli() {
  if (!slot()) internal_fault("options record read before it was stored");
  return *slot();
}

bool running_zephyr() { return std::holds_alternative<ZephyrCmds>(cli().command); }

// Replaces without the stored-once check; the old record is destroyed, so references from earlier
// cli() calls end here.
void testing::replace_cli(Cli value) { slot() = std::make_unique<Cli>(std::move(value)); }

} // namespace cvk::arguments
