// What the Linux stand-ins for the console tools share: the Windows line end of their output
// and reading a kernel table whole.
#pragma once

#include <string>

// Every "\n" as "\r\n", as the Windows tools print.
std::string ToolText_Crlf(const std::string &text);
// The whole file, or "" when it cannot be read.
std::string ToolText_ReadFile(const char *path);
