// A fresh folder per test under the system's temp folder, removed with its contents, with
// helpers to name, write and read files in it.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "support/scratch.h"

class TestDir : public scratch::TempDir {
 public:
  TestDir() : scratch::TempDir("pelko-j2534") {}

  std::string operator/(const std::string &rel) const { return path() + "/" + rel; }

  static void Write(const std::string &file, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};
