// Named pipes of the local machine: Unix sockets in one folder, $PELKO_PIPE_DIR
// (default /run/pelko). A pipe called NAME is the socket PIPE_DIR/NAME.
#pragma once

#include <string>
#include <vector>

std::string PipeNames_Dir();
std::string PipeNames_PathFor(const std::string &name);
// The names of the sockets in the folder, sorted; -1 when the folder cannot be read.
int PipeNames_List(std::vector<std::string> *names);
