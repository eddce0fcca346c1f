// The desktop program as a user starts it, on a private X server (the xcb platform under Xvfb),
// with the simulated VCI answering its command frames over TCP on a loopback address behind a
// wireless link that the fake sysfs and the fake console tools report up, and the fake cloud
// answering at $PELKO_CLOUD_URL. Everything stays in a scratch folder and on loopback. It prints:
//  - the time from the process start to the first window mapped and drawn, for a first start
//    (empty caches) and a next one;
//  - the resident memory after the start, after N minutes idle with the VCI connected, and
//    after a soak (link drops and returns, a VCI that changes its serial number on return,
//    silence, split and corrupted replies, the wireless link going and coming back, the cloud
//    failing and recovering, the window brought to the front);
//  - the CPU the program uses over 60 s idle with the VCI connected;
//  - the longest stretch in which the GUI thread handled no events, per phase, with what the
//    thread was doing and the program's lines around it.
// Nothing inside the program is hooked: the window is seen by an X client, the stalls by a
// probe of the program's single-instance server, the rest through /proc.
// Figures print beside their goals; the bench never fails on a goal.
//
//   app_figures_bench [--idle-minutes N] [--cpu-seconds S] [--soak-minutes M] [--seed S]
//                     [--quick] [--keep] [--trim] [--program PATH] [--env NAME=VALUE]...
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_figures_probes.h"
#include "cmdsim.h"
#include "fakecloud.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace figs;

namespace {

constexpr int kLoopbackNet = 86;
constexpr const char *kServerName = "PELKOBox_SingleInstanceServer";
constexpr const char *kVciSubnetAddress = "16.56.4.10";

struct Options {
  double idleMinutes = 2;
  double cpuSeconds = 60;
  double soakMinutes = 1;
  unsigned seed = 1;
  bool keep = false;
  bool trim = false;  // after the soak, ask the program's allocator to give free memory back
  std::string program = TOOLBOX_PATH;
  std::vector<std::string> env;  // more NAME=VALUE for the program (diagnosis)
};

void WriteAtomically(const fs::path &p, const std::string &text) {
  fs::create_directories(p.parent_path());
  const fs::path tmp = p.string() + ".new";
  scratch::WriteFile(tmp, text);
  fs::rename(tmp, p);
}

// The scratch tree, the fake sysfs and console tools, and the program's environment.
class World {
 public:
  World() : host(scratch::OwnLoopback(kLoopbackNet)) {
    std::string tmpl = (fs::temp_directory_path() / "pelko-figures-XXXXXX").string();
    root = mkdtemp(tmpl.data()) ? tmpl : "";
    for (const char *sub : {"data", "install/bin", "tmp", "config", "cache", "share", "home", "runtime", "pipes",
                            "sysfs/class/net/wlan0/wireless", "sysfs/class/tty", "console"})
      fs::create_directories(fs::path(root) / sub);
    chmod((root + "/runtime").c_str(), 0700);
    for (const char *tool : {"netstat", "ipconfig", "netsh"})
      fs::create_symlink(FAKECONSOLE_PATH, fs::path(root) / "console" / tool);
    Answer("netstat -ano", Netstat(""));
    scratch::WriteFile(fs::path(root) / "console/wlan/interfaces", "WLAN\n");
    scratch::WriteFile(fs::path(root) / "console/wlan/visible", "");
    SetWireless(true);
  }
  ~World() {
    std::error_code ec;
    if (!keep && !root.empty()) fs::remove_all(root, ec);
  }

  // "netstat -ano" with one more TCP line from this PC to foreign ("<address:port>  <state>").
  static std::string Netstat(const std::string &foreign) {
    std::string t =
        "\r\nActive Connections\r\n\r\n"
        "  Proto  Local Address          Foreign Address        State           PID\r\n"
        "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1024\r\n";
    if (!foreign.empty()) t += "  TCP    " + std::string(kVciSubnetAddress) + ":50123      " + foreign + "     4321\r\n";
    return t;
  }
  // What the fake console tool prints for an argument line.
  void Answer(const std::string &argLine, const std::string &out) {
    std::string key;
    for (char c : argLine) key += c == '/' ? std::string("%2F") : std::string(1, c);
    WriteAtomically(fs::path(root) / "console/answers" / key / "1/stdout", out);
  }
  // The wireless interface up with the VCI as its gateway, or down with no gateway.
  void SetWireless(bool up) {
    WriteAtomically(fs::path(root) / "sysfs/class/net/wlan0/operstate", up ? "up\n" : "down\n");
    std::string text = "\r\nWindows IP Configuration\r\n\r\nWireless LAN adapter WLAN:\r\n\r\n";
    if (up)
      text += std::string("   IPv4 Address. . . . . . . . . . . : ") + kVciSubnetAddress +
              "\r\n   Default Gateway . . . . . . . . . : " + host + "\r\n";
    else
      text += "   Media State . . . . . . . . . . . : Media disconnected\r\n";
    Answer("ipconfig /all", text);
    Answer("ipconfig", text);
  }

  std::vector<std::string> Environment(const std::string &display, const std::string &cloudUrl) const {
    std::vector<std::string> env = {
        "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
        "LANG=C.UTF-8",
        "HOME=" + root + "/home",
        "DISPLAY=" + display,
        "QT_QPA_PLATFORM=xcb",
        "NO_AT_BRIDGE=1",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + root + "/runtime/no-bus",
        "PELKO_PROGRAMDATA=" + root + "/data",
        "PELKO_APP_DIR=" + root + "/install/bin",
        "PELKO_PIPE_DIR=" + root + "/pipes",
        "PELKO_SYSFS_ROOT=" + root + "/sysfs",
        "PELKO_CONSOLE_TOOLS=" + root + "/console",
        "PELKO_NMCLI=" + root + "/no-nmcli",
        "PELKO_VCI_HOST=" + host,
        "PELKO_DISCOVERY_ADDR=" + host,
        "PELKO_CLOUD_URL=" + cloudUrl,
        "PELKO_GEOIP_URLS=" + cloudUrl + "/geo/a " + cloudUrl + "/geo/b " + cloudUrl + "/geo/c",
        "TMPDIR=" + root + "/tmp",
        "XDG_CONFIG_HOME=" + root + "/config",
        "XDG_CACHE_HOME=" + root + "/cache",
        "XDG_DATA_HOME=" + root + "/share",
        "XDG_RUNTIME_DIR=" + root + "/runtime",
    };
    // A sanitizer build of the program is measured as it is; its leak report is not a figure.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
  }
  std::string ServerPath() const { return root + "/tmp/" + kServerName; }

  const std::string host;
  std::string root;
  bool keep = false;
};

// Runs fn on the GUI thread of this process, where the fake cloud lives, and waits for it.
template <typename Fn>
void OnMain(Fn fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), fn, Qt::BlockingQueuedConnection);
}

int CloudCount(fakecloud::FakeCloud &cloud, const char *method, const std::string &route) {
  int n = 0;
  OnMain([&] { n = cloud.count(QString::fromLatin1(method), QString::fromLatin1(fakecloud::kPrefix) + route.c_str()); });
  return n;
}

bool WaitUntil(const std::function<bool()> &pred, double seconds) {
  const Clock::time_point t0 = Clock::now();
  while (SecondsSince(t0) < seconds) {
    if (pred()) return true;
    SleepMs(50);
  }
  return pred();
}

// Tells the program's single-instance server a word and goes.
void SayToInstance(const std::string &path, const char *word) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    if (write(fd, word, std::strlen(word)) < 0) {
    }
    SleepMs(50);
  }
  close(fd);
}

std::string Kib(long kib) { return kib < 0 ? std::string("-") : std::to_string(kib) + " KiB"; }
std::string Signed(long v) { return (v >= 0 ? "+" : "") + std::to_string(v); }
const char *Verdict(bool ok) { return ok ? "PASS" : "MISSED"; }

// RSS every 10 s, in MiB, thinned to at most 30 values.
void PrintSeries(const char *what, const std::vector<ProcSample> &samples) {
  if (samples.empty()) return;
  const size_t step = (samples.size() + 29) / 30;
  std::printf("  RSS (private memory) during the %s, MiB every %zu0 s:", what, step);
  for (size_t i = 0; i < samples.size(); i += step)
    std::printf(" %.1f (%.1f)", samples[i].rssKiB / 1024.0, samples[i].anonKiB / 1024.0);
  std::printf("\n");
}

struct StartFigure {
  WindowWatch::Result window;
  bool ok = false;
};

class Bench {
 public:
  Bench(const Options &o, fakecloud::FakeCloud &cloud) : o_(o), cloud_(cloud) { world_.keep = o.keep; }
  int Run();

 private:
  bool StartProgram(Program &p, Clock::time_point t0, const std::string &log, StartFigure *fig,
                    bool probe = false);
  bool WaitVciRead(size_t serialReadsBefore, double seconds);
  void Soak(Program &p, std::vector<ProcSample> *samples);
  void PrintStalls();

  Options o_;
  fakecloud::FakeCloud &cloud_;
  World world_;
  Xvfb xvfb_;
  WindowWatch watch_;
  cmdsim::CmdSim sim_;
  StallProbe probe_;
  std::string cloudUrl_;
  Program *program_ = nullptr;
};

bool Bench::StartProgram(Program &p, Clock::time_point t0, const std::string &log, StartFigure *fig, bool probe) {
  std::string err;
  watch_.Arm();
  std::vector<std::string> env = world_.Environment(xvfb_.display(), cloudUrl_);
  env.insert(env.end(), o_.env.begin(), o_.env.end());
  if (!p.Start(o_.program, {"runas"}, env, log, t0, &err)) {
    std::fprintf(stderr, "cannot start %s: %s\n", o_.program.c_str(), err.c_str());
    return false;
  }
  if (probe) probe_.Start(world_.ServerPath(), p.pid(), t0);
  fig->window = watch_.WaitFirstWindow(p.pid(), t0, 30);
  fig->ok = fig->window.drawnS >= 0;
  return fig->ok;
}

bool Bench::WaitVciRead(size_t serialReadsBefore, double seconds) {
  return WaitUntil([&] { return sim_.RecordCount(cmdsim::kSerialNumber) > serialReadsBefore; }, seconds);
}

// Random trouble for the program, one event every one to four seconds.
void Bench::Soak(Program &p, std::vector<ProcSample> *samples) {
  std::mt19937 rng(o_.seed);
  const Clock::time_point t0 = Clock::now();
  int returns = 0, events = 0;
  const uint16_t polled[] = {cmdsim::kVoltage, cmdsim::kVersion, cmdsim::kSerialNumber, cmdsim::kDeviceCode};
  Clock::time_point lastSample = Clock::now();
  while (SecondsSince(t0) < o_.soakMinutes * 60 && p.Alive()) {
    ++events;
    switch (rng() % 9) {
      case 0:  // the link drops and the VCI answers again at once
        sim_.DropLinks();
        break;
      case 1:  // another VCI returns: its serial number is new
        sim_.UpdateConfig([&](cmdsim::CmdConfig &c) {
          char sn[24];
          std::snprintf(sn, sizeof sn, "PK23060%05d", ++returns % 100000);
          c.serialNumber = sn;
        });
        sim_.DropLinks();
        break;
      case 2:  // silence for a few requests
        for (uint16_t c : polled) sim_.Script(c, cmdsim::CmdAction::Silent().Times(1));
        break;
      case 3:  // replies in small pieces
        for (uint16_t c : polled) sim_.Script(c, cmdsim::CmdAction::Default().Chunks(3, cmdsim::Ms(3)).Times(2));
        break;
      case 4:  // a corrupted reply, noise before another
        sim_.Script(polled[rng() % 4], cmdsim::CmdAction::Default().BadChecksum().Times(1));
        sim_.Script(polled[rng() % 4], cmdsim::CmdAction::Default().Garbage({0x00, 0xAA, 0x55, 0x13}).Times(1));
        break;
      case 5:  // the wireless link goes for a while
        world_.SetWireless(false);
        SleepMs(2000 + static_cast<int>(rng() % 4000));
        world_.SetWireless(true);
        break;
      case 6:  // the cloud fails, then recovers
        OnMain([&] {
          fakecloud::Route r;
          r.status = 503;
          r.body = "busy";
          cloud_.setRoute("POST", QString::fromLatin1(fakecloud::kPrefix) + "*", r);
        });
        SleepMs(3000 + static_cast<int>(rng() % 5000));
        OnMain([&] { cloud_.clearRoutes(); });
        break;
      case 7:  // a J2534 client holds the VCI for a while: the program yields, then takes it back
        world_.Answer("netstat -ano", World::Netstat(world_.host + ":2021      ESTABLISHED"));
        SleepMs(3000 + static_cast<int>(rng() % 5000));
        world_.Answer("netstat -ano", World::Netstat(""));
        break;
      default:  // a second start brings the window to the front
        SayToInstance(world_.ServerPath(), "activate");
        break;
    }
    SleepMs(1000 + static_cast<int>(rng() % 3000));
    if (SecondsSince(lastSample) >= 10) {
      ProcSample s;
      if (ReadProc(p.pid(), &s)) samples->push_back(s);
      lastSample = Clock::now();
    }
  }
  sim_.ClearScript();
  world_.SetWireless(true);
  world_.Answer("netstat -ano", World::Netstat(""));
  OnMain([&] { cloud_.clearRoutes(); });
  std::printf("soak: %d events over %.1f min, %d returns with a new serial number\n", events,
              SecondsSince(t0) / 60, returns);
}

void Bench::PrintStalls() {
  std::printf("\nlongest stretch without events on the GUI thread (%zu probes; goal: none over 1 s but the\n"
              "program's own blocking connect wait):\n",
              probe_.Probes());
  for (const StallProbe::Stall &s : probe_.LongestPerPhase()) {
    std::printf("  %-9s %8.1f ms at %.2f s", s.phase.c_str(), s.lengthMs, s.atS);
    std::vector<std::pair<int, std::string>> states;
    for (const auto &st : s.states) states.push_back({st.second, st.first});
    std::sort(states.rbegin(), states.rend());
    if (!states.empty()) {
      std::printf("; the GUI thread was");
      for (size_t i = 0; i < states.size() && i < 3; ++i)
        std::printf("%s %s (%d samples)", i ? "," : "", states[i].second.c_str(), states[i].first);
    }
    if (s.probeLagMs > 30) std::printf("; the probe itself was held up %.0f ms (a busy machine)", s.probeLagMs);
    std::printf("\n");
    if (s.lengthMs < 100 || !program_) continue;
    std::vector<Program::Line> lines = program_->LinesBetween(s.atS - 0.3, s.atS + s.lengthMs / 1000 + 0.05);
    const size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
    for (size_t i = from; i < lines.size(); ++i)
      std::printf("      %9.3f %.110s\n", lines[i].at, lines[i].text.c_str());
  }
}

int Bench::Run() {
  std::string err;
  if (world_.root.empty()) {
    std::fprintf(stderr, "no scratch folder\n");
    return 1;
  }
  if (!xvfb_.Start(&err) || !watch_.Open(xvfb_.display(), &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  OnMain([&] { cloudUrl_ = cloud_.baseUrl().toStdString(); });
  if (sim_.ServeTcp(cmdsim::kAppPort, world_.host) < 0) {
    std::fprintf(stderr, "simulated VCI: %s\n", sim_.LastError().c_str());
    return 1;
  }
  std::printf("PK-J2534_ToolBox figures: xcb on Xvfb %s, the simulated VCI at %s:%u over TCP, the fake cloud at %s\n",
              xvfb_.display().c_str(), world_.host.c_str(), cmdsim::kAppPort, cloudUrl_.c_str());
  std::printf("scratch %s\n\n", world_.root.c_str());
  std::fflush(stdout);

  // A first start on empty caches, ended once it has read the VCI.
  StartFigure cold, warm;
  {
    Program first;
    const bool shown = StartProgram(first, Clock::now(), world_.root + "/first-start.log", &cold);
    if (shown) WaitVciRead(0, 30);
    first.Stop();
  }
  std::printf("first window, first start (empty caches): mapped %.3f s, drawn %.3f s (%dx%d)  goal 2 s: %s\n",
              cold.window.mappedS, cold.window.drawnS, cold.window.width, cold.window.height,
              Verdict(cold.ok && cold.window.drawnS <= 2));

  // The start that is measured from here on.
  Program program;
  program_ = &program;
  const size_t serialReads = sim_.RecordCount(cmdsim::kSerialNumber);
  const int mvciBefore = CloudCount(cloud_, "POST", "dev/mvci");
  const int logsBefore = CloudCount(cloud_, "POST", "log/upload");
  const Clock::time_point t0 = Clock::now();
  probe_.SetPhase("loading");
  const bool shown = StartProgram(program, t0, world_.root + "/program.log", &warm, true);
  probe_.SetPhase("start");
  std::printf("first window, next start:                  mapped %.3f s, drawn %.3f s  goal 2 s: %s\n",
              warm.window.mappedS, warm.window.drawnS, Verdict(shown && warm.window.drawnS <= 2));
  if (!program.Alive()) {
    std::printf("the program ended during its start\n");
    return 1;
  }
  const bool read = WaitVciRead(serialReads, 30);
  const bool queried = WaitUntil([&] { return CloudCount(cloud_, "POST", "dev/mvci") > mvciBefore; }, 30);
  // The start ends with the VCI's log sent to the cloud.
  const bool logSent = WaitUntil([&] { return CloudCount(cloud_, "POST", "log/upload") > logsBefore; }, 40);
  SleepMs(5000);
  ProcSample started;
  ReadProc(program.pid(), &started);
  std::printf("VCI read %s, cloud queried %s, VCI log sent %s; settled at %.1f s\n", read ? "yes" : "NO",
              queried ? "yes" : "NO", logSent ? "yes" : "NO", SecondsSince(t0));
  std::printf("memory (RSS) after start: %s (%d threads, %d open files)\n", Kib(started.rssKiB).c_str(),
              started.threads, started.fds);
  std::fflush(stdout);

  // Idle with the VCI connected: the CPU first, with no probe to disturb it, then the rest.
  probe_.SetPhase("idle");
  const Clock::time_point idle0 = Clock::now();
  probe_.Pause(true);
  ProcSample c0, c1;
  ReadProc(program.pid(), &c0);
  auto threads0 = ThreadTicks(program.pid());
  const Clock::time_point cpu0 = Clock::now();
  SleepMs(static_cast<int>(o_.cpuSeconds * 1000));
  ReadProc(program.pid(), &c1);
  const double cpuWall = SecondsSince(cpu0);
  auto threads1 = ThreadTicks(program.pid());
  probe_.Pause(false);
  const double cpuPct = 100.0 * static_cast<double>(c1.cpuTicks - c0.cpuTicks) / TicksPerSecond() / cpuWall;
  std::printf("idle CPU with the VCI connected over %.0f s: %.3f %% of a core  goal < 1 %%: %s\n", cpuWall, cpuPct,
              Verdict(cpuPct < 1));
  std::vector<std::pair<unsigned long long, std::string>> busiest;
  for (const auto &t : threads1) {
    const unsigned long long before = threads0.count(t.first) ? threads0[t.first].second : 0;
    if (t.second.second > before) busiest.push_back({t.second.second - before, t.second.first});
  }
  std::sort(busiest.rbegin(), busiest.rend());
  std::printf("  busiest threads:");
  for (size_t i = 0; i < busiest.size() && i < 4; ++i)
    std::printf(" %s %.3f %%", busiest[i].second.c_str(),
                100.0 * static_cast<double>(busiest[i].first) / TicksPerSecond() / cpuWall);
  std::printf("%s\n", busiest.empty() ? " none" : "");
  std::fflush(stdout);

  std::vector<ProcSample> idleSamples;
  while (SecondsSince(idle0) < o_.idleMinutes * 60 && program.Alive()) {
    SleepMs(10000);
    ProcSample s;
    if (ReadProc(program.pid(), &s)) idleSamples.push_back(s);
  }
  ProcSample idled;
  ReadProc(program.pid(), &idled);
  PrintSeries("idle", idleSamples);
  std::printf("memory after %.1f min idle with the VCI connected: %s (%s KiB since start; %d threads, %d open files;"
              " %zu link%s open at the VCI)\n",
              SecondsSince(idle0) / 60, Kib(idled.rssKiB).c_str(), Signed(idled.rssKiB - started.rssKiB).c_str(),
              idled.threads, idled.fds, sim_.Status().links, sim_.Status().links == 1 ? "" : "s");
  std::fflush(stdout);

  if (o_.soakMinutes > 0 && program.Alive()) {
    probe_.SetPhase("soak");
    std::vector<ProcSample> soakSamples;
    Soak(program, &soakSamples);
    probe_.SetPhase("settle");
    const size_t reads = sim_.RecordCount(cmdsim::kSerialNumber);
    WaitVciRead(reads, 30);
    SleepMs(10000);
    ProcSample soaked;
    ReadProc(program.pid(), &soaked);
    long peak = soaked.rssKiB;
    for (const ProcSample &s : soakSamples) peak = std::max(peak, s.rssKiB);
    PrintSeries("soak", soakSamples);
    const long growth = soaked.rssKiB - idled.rssKiB;
    // The first pass through each path warms caches up; a leak shows as growth that goes on.
    const long lateGrowth = soakSamples.size() >= 4
                                ? soakSamples.back().anonKiB - soakSamples[soakSamples.size() / 2].anonKiB
                                : 0;
    const bool steady = soaked.threads <= idled.threads + 2 && soaked.fds <= idled.fds + 2;
    std::printf("memory after the soak: %s (%s KiB since the idle figure, peak %s; %d threads, %d open files)\n"
                "  private memory over the soak's second half: %s KiB  goal flat (within 512 KiB): %s\n",
                Kib(soaked.rssKiB).c_str(), Signed(growth).c_str(), Kib(peak).c_str(), soaked.threads, soaked.fds,
                soakSamples.size() >= 4 ? Signed(lateGrowth).c_str() : "-",
                soakSamples.size() >= 4 ? Verdict(lateGrowth <= 512 && steady) : "too short a soak to tell");
  }
  probe_.Stop();
  if (o_.trim && program.Alive()) {
    // What is left after the allocator gave its free pages back is what the program holds.
    const std::string cmd = "gdb -p " + std::to_string(program.pid()) +
                            " -batch -nx -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1";
    ProcSample before, after;
    ReadProc(program.pid(), &before);
    const int rc = std::system(cmd.c_str());
    ReadProc(program.pid(), &after);
    std::printf("after malloc_trim (gdb exit status %d): %s, private memory %s (was %s, %s)\n", rc,
                Kib(after.rssKiB).c_str(), Kib(after.anonKiB).c_str(), Kib(before.rssKiB).c_str(),
                Kib(before.anonKiB).c_str());
  }
  const bool alive = program.Alive();
  PrintStalls();
  const cmdsim::CmdStatus st = sim_.Status();
  std::printf("\nprogram %s; the simulated VCI saw %zu requests, %zu faults of the program's side%s%s\n",
              alive ? "still running" : "ENDED", sim_.Records().size(), st.anomalies.size(),
              st.anomalies.empty() ? "" : ", first: ", st.anomalies.empty() ? "" : st.anomalies.front().c_str());
  std::printf("the program's output: %s\n", o_.keep ? (world_.root + "/program.log").c_str() : "(--keep keeps it)");
  program.Stop();
  program_ = nullptr;
  return alive ? 0 : 1;
}

bool ParseOptions(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--idle-minutes" && more) {
      o->idleMinutes = std::atof(argv[++i]);
    } else if (a == "--cpu-seconds" && more) {
      o->cpuSeconds = std::atof(argv[++i]);
    } else if (a == "--soak-minutes" && more) {
      o->soakMinutes = std::atof(argv[++i]);
    } else if (a == "--seed" && more) {
      o->seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--program" && more) {
      o->program = argv[++i];
    } else if (a == "--quick") {
      o->idleMinutes = 0.5;
      o->cpuSeconds = 15;
      o->soakMinutes = 0.5;
    } else if (a == "--env" && more) {
      o->env.push_back(argv[++i]);
    } else if (a == "--trim") {
      o->trim = true;
    } else if (a == "--keep") {
      o->keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: app_figures_bench [--idle-minutes N] [--cpu-seconds S] [--soak-minutes M] [--seed S]\n"
                   "                         [--quick] [--keep] [--trim] [--program PATH] [--env NAME=VALUE]...\n");
      return false;
    }
  }
  o->cpuSeconds = std::max(1.0, o->cpuSeconds);
  o->idleMinutes = std::max(o->idleMinutes, o->cpuSeconds / 60);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;
  signal(SIGPIPE, SIG_IGN);
  for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  QCoreApplication app(argc, argv);
  fakecloud::FakeCloud cloud;
  if (!cloud.start()) {
    std::fprintf(stderr, "the fake cloud did not start\n");
    return 1;
  }
  int rc = 1;
  std::thread worker([&] {
    {
      Bench bench(o, cloud);
      rc = bench.Run();
    }
    std::fflush(stdout);
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  });
  app.exec();
  worker.join();
  return rc;
}
