// "netsh wlan ..." on Linux, over NetworkManager's command-line client: the commands the program
// runs, answered in the Windows tool's English layout with CRLF line ends, so the program's
// readers of that text run unchanged.
//
//   show interfaces                      a block per wireless device: Name, Description, State
//                                        ("connected", "disconnected", ...), and when joined
//                                        SSID, Authentication, Signal and Profile
//   show networks [interface=NAME]       "SSID n : NAME" blocks of the networks the device hears
//   show profiles [interface=NAME]       "All User Profile     : NAME" for every WiFi connection
//                                        usable on the device (bound to it or to none)
//   add profile filename=PATH interface=NAME
//                                        the WLAN profile file, read without entities, becomes a
//                                        connection bound to the device (the one of that name is
//                                        updated)
//   connect name=NAME interface=NAME     activates that connection on the device
//   disconnect interface=NAME            leaves the network
//
// Interface names are the kernel's. Keywords and parameter names are matched without regard to
// case, as the Windows tool does. SSIDs, pass phrases and names reach the client as arguments of
// their own, never through a shell. Without the client (or without its daemon) "show
// interfaces" says that there is no wireless interface, and the other commands fail.
#pragma once

#include <string>
#include <vector>

struct NetshLayerResult {
  std::string out;  // standard output, CRLF line ends
  std::string err;  // standard error: the client's own words when it failed
  int code = 0;
};

// Runs the command of args (the words after "netsh") with the client at nmcli (empty: none; the
// program passes Nmcli_Path()).
NetshLayerResult NetshLayer_Run(const std::vector<std::string> &args, const std::string &nmcli);

// The fields of one line of the client's terse output with escapes on: split on ':', where
// "\:" stands for ':' and "\\" for '\'.
std::vector<std::string> NetshLayer_SplitTerse(const std::string &line);
