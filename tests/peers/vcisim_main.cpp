// vci-sim: runs the simulated VCI as a program, so that the drivers and the application can be
// tried without hardware.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cmdsim.h"
#include "support/scratch.h"
#include "termsignals.h"
#include "vcisim.h"

namespace {

// Writes the option summary to the given stream: stdout for --help, stderr together with an exit
// status of 2 for a bad command line.
void Usage(FILE *out) {
  std::fprintf(out,
               "usage: vci-sim [--pipe-dir DIR] [--tcp PORT] [--udp [PORT]] [--pty] [--cmd-tcp [PORT]]\n"
               "               [--cmd] [--cmd-type TYPE] [--sysfs DIR] [--host ADDR] [-v]\n"
               "Plays a VCI for the drivers and the application until SIGINT or SIGTERM, or until\n"
               "standard input ends when it is not a terminal.\n"
               "  --pipe-dir DIR  serve the pipe at DIR/pelko_kd305 (a Unix socket)\n"
               "  --tcp PORT      serve TCP on 127.0.0.1:PORT (0: any free port)\n"
               "  --udp [PORT]    answer UDP discovery on 127.0.0.1:PORT (default 59861)\n"
               "  --pty           open a pty and serve its terminal side\n"
               "  --cmd-tcp [PORT] answer the application's command frames on TCP PORT (default 9999)\n"
               "  --cmd           answer command frames beside the drivers' protocol on the pty (and\n"
               "                  the drivers' other links); implies --pty\n"
               "  --cmd-type TYPE the device type byte the command frames report (default 0x35, which\n"
               "                  no firmware family has; 5, 6 and 7 are the families R5, R6 and R7)\n"
               "  --sysfs DIR     write a sysfs tree at DIR that lists the pty as the VCI's USB serial\n"
               "                  port (ids 4844:0094) and print the variable that points programs at it;\n"
               "                  implies --pty\n"
               "  --host ADDR     serve TCP and UDP on this loopback address (127.x.y.z)\n"
               "  -v              print every request and reply, and every command frame, in hex\n"
               "  --help          print this text\n");
}

// A whole number from 0 to max written in base (0: decimal, 0x hex or 0 octal, as strtol takes it).
bool ParseNumber(const char *s, int base, long max, int *out) {
  // Accepts only a string strtol consumes entirely: an empty string, trailing characters,
  // negatives and values above max all fail. Overflow gives LONG_MAX, which is above max, so it
  // fails too. With base 0 and max 255, "0x35" and "53" both give 53, and "256" is rejected.
  char *end = nullptr;
  long v = std::strtol(s, &end, base);
  if (!*s || *end || v < 0 || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

// Decimal only, so "0x10" fails at the 'x'. "0" passes, and for TCP it means any free port.
bool ParsePort(const char *s, int *out) { return ParseNumber(s, 10, 65535, out); }

// A sysfs tree with one USB serial adapter of the VCI's ids whose tty is the pty, so that a
// program looking for the VCI's port by USB id finds the pty.
std::string WriteSysfs(const std::string &dir, const std::string &ptyPath) {
  // The pty path must start with /dev/. Any other path is reported as an error and nothing is
  // written.
  const std::string dev = "/dev/";
  if (ptyPath.compare(0, dev.size(), dev) != 0) return "unexpected pty path " + ptyPath;
  std::string devname = ptyPath.substr(dev.size());  // "pts/N"
  // For "/dev/pts/3", devname is "pts/3" and tty is "vci-3". If devname has no '/', find gives
  // npos, npos + 1 wraps to 0, and the whole devname is kept: "/dev/ttyp0" gives "vci-ttyp0".
  std::string tty = "vci-" + devname.substr(devname.find('/') + 1);
  try {
    // Removes any entry with the same tty name before adding it, so that an entry from an earlier
    // run with the same pty number is not built on.
    std::filesystem::remove_all(std::filesystem::path(dir) / "class/tty" / tty);
    scratch::AddUsbTty(dir, tty, "1-9", "4844", "0094", devname);
  } catch (const std::exception &e) {
    return e.what();
  }
  // An empty string means success. Filesystem or AddUsbTty exceptions come back as their message.
  return "";
}

}  // namespace

int main(int argc, char **argv) {
  std::string pipeDir, host = "127.0.0.1";
  // -1 marks an endpoint that was not asked for, so a port of 0 can still mean any free port.
  int tcpPort = -1, udpPort = -1, cmdTcpPort = -1;
  std::string sysfsDir;
  bool pty = false, verbose = false, cmdBeside = false;
  int cmdType = -1;
  // Options that take a value need a following argument. Without one, they fall through to the
  // unknown-or-incomplete error.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--pipe-dir" && i + 1 < argc) {
      pipeDir = argv[++i];
    } else if (a == "--tcp" && i + 1 < argc) {
      if (!ParsePort(argv[++i], &tcpPort)) {
        std::fprintf(stderr, "vci-sim: bad TCP port %s\n", argv[i]);
        return 2;
      }
    } else if (a == "--udp") {
      // The port is optional and the next argument is consumed only if it parses as a port. "--udp
      // --pty" keeps the default port and still reads --pty.
      udpPort = vcisim::kDiscoveryPort;
      if (i + 1 < argc && ParsePort(argv[i + 1], &udpPort)) ++i;
    } else if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--pty") {
      pty = true;
    } else if (a == "--cmd-tcp") {
      cmdTcpPort = cmdsim::kAppPort;
      if (i + 1 < argc && ParsePort(argv[i + 1], &cmdTcpPort)) ++i;
    } else if (a == "--cmd") {
      cmdBeside = pty = true;
    } else if (a == "--cmd-type" && i + 1 < argc) {
      // Base 0, so the type can be given in decimal, hex (0x) or octal (leading 0), from 0 to 255.
      if (!ParseNumber(argv[++i], 0, 255, &cmdType)) {
        std::fprintf(stderr, "vci-sim: bad device type %s\n", argv[i]);
        return 2;
      }
    } else if (a == "--sysfs" && i + 1 < argc) {
      sysfsDir = argv[++i];
      pty = true;
    } else if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr, "vci-sim: unknown or incomplete option %s\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  // Usage errors exit with 2. Endpoints that fail to start exit with 1 below.
  if (pipeDir.empty() && tcpPort < 0 && udpPort < 0 && !pty && cmdTcpPort < 0) {
    std::fprintf(stderr, "vci-sim: nothing to serve\n");
    Usage(stderr);
    return 2;
  }

  // Signals are taken through a descriptor; blocked before any thread starts.
  const int sigFd = BlockTermSignals();

  // The log starts before any endpoint serves, so that no early exchange goes unprinted; its
  // lines wait until the endpoint lines are out. Declared before the simulators, which log from
  // their threads until they are gone.
  std::mutex logMu;
  bool started = false;
  std::vector<std::string> early;

  vcisim::SimConfig cfg;
  // Bounds the kept requests and sent messages so a long run does not grow without end.
  cfg.recordLimit = 10000;  // it may run for days
  vcisim::VciSim sim(cfg);
  cmdsim::CmdConfig cmdCfg;
  cmdCfg.recordLimit = 10000;
  if (cmdType >= 0) cmdCfg.deviceType = static_cast<uint8_t>(cmdType);
  cmdsim::CmdSim cmd(cmdCfg);
  // Called before any endpoint is served.
  if (cmdBeside) cmd.ServeBeside(sim);

  if (verbose) {
    // Until started is set, log lines are only collected in early. logMu keeps lines from the
    // simulators' threads and from main from interleaving.
    auto print = [&](const std::string &line) {
      std::lock_guard<std::mutex> g(logMu);
      if (!started) {
        early.push_back(line);
        return;
      }
      std::fprintf(stdout, "%s\n", line.c_str());
      std::fflush(stdout);
    };
    sim.SetLog(print);
    cmd.SetLog(print);
  }

  // TCP first, so that the module information carries its address.
  if (tcpPort >= 0) {
    // ServeTcp returns the port it actually bound, so with port 0 the printed line shows the
    // chosen port.
    int port = sim.ServeTcp(static_cast<uint16_t>(tcpPort), host);
    if (port < 0) {
      std::fprintf(stderr, "vci-sim: %s\n", sim.LastError().c_str());
      return 1;
    }
    std::printf("tcp %s:%d\n", host.c_str(), port);
  }
  if (!pipeDir.empty()) {
    std::string path = sim.ServePipe(pipeDir);
    if (path.empty()) {
      std::fprintf(stderr, "vci-sim: %s\n", sim.LastError().c_str());
      return 1;
    }
    std::printf("pipe %s\n", path.c_str());
  }
  if (udpPort >= 0) {
    int port = sim.ServeUdp(static_cast<uint16_t>(udpPort), host);
    if (port < 0) {
      std::fprintf(stderr, "vci-sim: %s\n", sim.LastError().c_str());
      return 1;
    }
    std::printf("udp %s:%d\n", host.c_str(), port);
  }
  if (pty) {
    std::string path = sim.ServePty();
    if (path.empty()) {
      std::fprintf(stderr, "vci-sim: %s\n", sim.LastError().c_str());
      return 1;
    }
    std::printf("pty %s\n", path.c_str());
    // With --cmd, the command frames share the drivers' pty, so the same path is printed again
    // under its own tag.
    if (cmdBeside) std::printf("cmd pty %s\n", path.c_str());
    if (!sysfsDir.empty()) {
      std::string err = WriteSysfs(sysfsDir, path);
      if (!err.empty()) {
        std::fprintf(stderr, "vci-sim: sysfs: %s\n", err.c_str());
        return 1;
      }
      // The export line is printed for the caller to take over, pointing programs at the written
      // tree.
      std::printf("sysfs %s\nexport PELKO_SYSFS_ROOT=%s\n", sysfsDir.c_str(), sysfsDir.c_str());
    }
  }
  if (cmdTcpPort >= 0) {
    int port = cmd.ServeTcp(static_cast<uint16_t>(cmdTcpPort), host);
    if (port < 0) {
      std::fprintf(stderr, "vci-sim: %s\n", cmd.LastError().c_str());
      return 1;
    }
    std::printf("cmd-tcp %s:%d\n", host.c_str(), port);
  }
  // Endpoint lines go out first. Then, under the lock, the collected log lines are printed and
  // started is set, so every later log line prints directly and after them.
  std::fflush(stdout);
  {
    std::lock_guard<std::mutex> g(logMu);
    for (const auto &line : early) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    started = true;
  }

  // Standard input is watched only when it is not a terminal, so closing the pipe to this program
  // stops it.
  bool watchStdin = !isatty(STDIN_FILENO);
  for (;;) {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int n = poll(fds, watchStdin ? 2 : 1, -1);
    // A failed poll, for example one interrupted, just polls again.
    if (n < 0) continue;
    // Any event on the signal descriptor ends the loop; the signal itself is not read.
    if (fds[0].revents) break;
    if (watchStdin && fds[1].revents) {
      char buf[256];
      ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
      // Input data is read and thrown away. Only end of input or a read error stops the program.
      if (r <= 0) break;  // end of input (or input that cannot be read)
    }
  }
  if (verbose) std::printf("vci-sim: stopping\n");
  // Returning destroys cmd and then sim, which stops their threads before the log state declared
  // ahead of them goes away.
  return 0;
}
