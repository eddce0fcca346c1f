// NetworkManager's command-line client, as the WLAN layer and the netsh stand-in run it: found
// by one rule, run by one runner.
#pragma once

#include <string>
#include <vector>

#include "appplatform/childprocess.h"

// The client to run: $PELKO_NMCLI when set, else "nmcli" in /usr/bin or /bin; the search path of
// an elevated program is never trusted. Empty when there is none that can be run.
std::string Nmcli_Path();

// Runs the client at path with args. Its words are English whatever the user's language (its
// state names are read); its text stays UTF-8, so SSIDs outside ASCII come through.
ChildProcessResult Nmcli_Run(const std::string &path, const std::vector<std::string> &args, int timeoutMs);
