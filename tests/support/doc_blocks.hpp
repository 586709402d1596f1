#pragma once

// The commands of a page under docs/, taken from the page itself so that a test runs what the page says.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cvk::test {

// The text of `relative` in the source tree.
inline std::string source_file(const std::filesystem::path& relative) {
  std::ifstream in(std::filesystem::path(CVK_SOURCE_DIR) / relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fenced blocks of `language` (```sh ...) in the section of `doc` that the line `heading` opens, up to the
// next heading of its level or a higher one, in order, each with its final line feed.
inline std::vector<std::string> code_blocks(const std::string& doc, const std::string& heading,
                                            const std::string& language) {
  const std::size_t level = heading.find(' ');
  std::size_t at = doc.find("\n" + heading + "\n");
  EXPECT_NE(at, std::string::npos) << heading;
  std::vector<std::string> blocks;
  if (at == std::string::npos) return blocks;
  at = doc.find('\n', at + 1) + 1;
  const std::string open = "```" + language + "\n";
  bool in_block = false;
  std::string block;
  while (at < doc.size()) {
    std::size_t end = doc.find('\n', at);
    if (end == std::string::npos) end = doc.size();
    const std::string line = doc.substr(at, end - at);
    at = end + 1;
    if (in_block) {
      if (line == "```") {
        blocks.push_back(block);
        in_block = false;
      } else {
        block += line + "\n";
      }
    } else if (line + "\n" == open) {
      in_block = true;
      block.clear();
    } else if (line.starts_with('#') && line.find(' ') <= level && line.find_first_not_of('#') == line.find(' ')) {
      break;
    }
  }
  EXPECT_FALSE(in_block) << heading << ": a block is not closed";
  return blocks;
}

} // namespace cvk::test
