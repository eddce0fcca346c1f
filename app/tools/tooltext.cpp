/*
 * Converts line ends to the Windows form and reads a file whole into a string.
 */
#include "tooltext.h"

#include <fstream>
#include <sstream>

std::string ToolText_Crlf(const std::string &text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    // A "\r\n" already in the text becomes "\r\r\n".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string ToolText_ReadFile(const char *path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
