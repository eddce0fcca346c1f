// A stand-in for the Windows console tools "netstat", "ipconfig" and "netsh", for the
// application's tests. The test links (or copies) this program under the tools' names into a
// folder that is also the scenario: under its "answers" folder, for every argument line the
// program may be asked, a folder named after the tool and its arguments joined by blanks ('/' written as "%2F"), e.g.
// "netstat -ano", "ipconfig", "ipconfig %2Fall", "netsh wlan show interfaces". In it one folder
// per answer, "1", "2", ... taken in call order, the last one repeating, each with optional files:
//   stdout     raw bytes printed on standard output
//   stderr     raw bytes printed on standard error
//   exit       the exit status (decimal, default 0)
//   delay_ms   a pause before anything is printed (a large one: a tool that never finishes)
// Every call is appended to "calls.log" in the folder: milliseconds since the epoch, a tab, the
// argument line. An argument line without a folder prints a line on standard error, exits 1.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path &p, bool *present = nullptr) {
  std::ifstream f(p, std::ios::binary);
  if (present) *present = static_cast<bool>(f);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The call number of this argument line, counted in a file under a lock.
int nextCall(const fs::path &keyDir) {
  int fd = ::open((keyDir / ".calls").c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return 1;
  ::flock(fd, LOCK_EX);
  char buf[32] = {0};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  int calls = n > 0 ? std::atoi(buf) : 0;
  ++calls;
  std::string text = std::to_string(calls) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, text.data(), text.size(), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return calls;
}

void logCall(const fs::path &dir, const std::string &key) {
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  std::string line = std::to_string(ms) + "\t" + key + "\n";
  int fd = ::open((dir / "calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  writeAll(fd, line);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  const fs::path self(argv[0]);
  const fs::path dir = self.parent_path().empty() ? fs::path(".") : self.parent_path();
  std::string key = self.filename().string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string safe;
    for (char c : a) safe += c == '/' ? std::string("%2F") : std::string(1, c);
    key += " " + safe;
  }
  logCall(dir, key);

  const fs::path keyDir = dir / "answers" / key;
  std::error_code ec;
  if (!fs::is_directory(keyDir, ec)) {
    std::string msg = "fakeconsole: no answer for: " + key + "\n";
    writeAll(2, msg);
    return 1;
  }
  int call = nextCall(keyDir);
  fs::path answer;
  for (int n = call; n >= 1; --n) {
    if (fs::is_directory(keyDir / std::to_string(n), ec)) {
      answer = keyDir / std::to_string(n);
      break;
    }
  }
  if (answer.empty()) {
    writeAll(2, "fakeconsole: no answers under: " + key + "\n");
    return 1;
  }
  bool has = false;
  std::string delay = readFile(answer / "delay_ms", &has);
  if (has) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(delay.c_str())));
  writeAll(1, readFile(answer / "stdout"));
  writeAll(2, readFile(answer / "stderr"));
  std::string code = readFile(answer / "exit", &has);
  return has ? std::atoi(code.c_str()) : 0;
}
