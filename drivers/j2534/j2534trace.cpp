#include "j2534/j2534trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "platform/folderfd.h"
#include "transport/base/conlog.h"
#include "transport/base/poolbuf.h"
#include "transport/base/tracesink.h"

namespace {

// The open file, shared by the writers that hold it: a close drops the state's hold and the
// descriptor closes with the last writer, so a close never waits for a write and a write
// never meets a closed descriptor.
struct TraceFile {
  int fd;
  explicit TraceFile(int f) : fd(f) {}
  ~TraceFile() { close(fd); }
};

// The lock guards the fields only: no file is opened, written or made under it, so a slow
// or hostile file never holds up another thread's call.
struct TraceState {
  std::mutex lock;
  std::shared_ptr<TraceFile> file;
  std::string path;
  std::atomic<bool> enabled{false};
};

TraceState &State() {
  static TraceState *s = new TraceState;  // never destroyed: other threads may trace during exit
  return *s;
}

std::atomic<J2534TraceClockFn> g_clock{nullptr};

uint64_t SystemWallUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t WallUs() {
  J2534TraceClockFn fn = g_clock.load();
  return fn ? fn() : SystemWallUs();
}

std::string VFormat(const char *fmt, va_list ap) {
  char stackBuf[512];
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(stackBuf, sizeof stackBuf, fmt ? fmt : "", ap);
  std::string out;
  if (n > 0 && static_cast<size_t>(n) < sizeof stackBuf) {
    out.assign(stackBuf, static_cast<size_t>(n));
  } else if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&out[0], out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

void WriteLine(const char *moduleTag, const std::string &message) {
  TraceState &st = State();
  uint64_t now = WallUs();
  time_t sec = static_cast<time_t>(now / 1000000u);
  int ms = static_cast<int>(now % 1000000u / 1000u);
  struct tm utc;
  gmtime_r(&sec, &utc);
  char stamp[32];
  // Stamps are China Standard Time, whatever the machine's zone.
  snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d]", (utc.tm_hour + 8) % 24, utc.tm_min, utc.tm_sec, ms);

  std::string line = stamp;
  if (moduleTag) {
    line += moduleTag;
    line += "/T ";
  }
  line += message;

  std::shared_ptr<TraceFile> file;
  {
    std::lock_guard<std::mutex> g(st.lock);
    file = st.file;
  }
  if (!file) return;
  // One write per line on a file opened for appending: lines of several threads never
  // interleave inside a line.
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(file->fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Line(const char *fmt, ...) {
  if (!State().enabled.load()) return;
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VFormat(fmt, ap);
  va_end(ap);
  WriteLine("", msg);
}

// Modes of the folders the trace makes, whatever the umask: the logs folder is shared by
// the drivers of every user (world-writable, sticky, as the data root keeps it); a missing
// folder on the way to it stays readable by all so that the logs folder can be reached.
const mode_t kLogsMode = 01777;
const mode_t kPathMode = 0755;
const mode_t kFileMode = 0644;

// The folder and file openers' result when they have no descriptor to give.
constexpr int kNoFd = -1;

// Opens the folder, making it and its missing parents, and returns a descriptor of it (kNoFd,
// with a console line, when it cannot be had). A folder that exists on the way may be
// reached through a link; the logs folder itself, and any folder made here, never is.
// A failure leaves the trace off; it must never end the host process.
int OpenFolder(const std::string &folder) {
  const FolderFdOptions options{FOLDERFD_FOLLOW_EXISTING, true, kPathMode, kLogsMode, false};
  FolderFdStop stop;
  const int fd = FolderFd_Open(folder.c_str(), &options, &stop);
  if (fd >= 0) return fd;
  const std::string prefix = folder.substr(0, stop.prefixLength);
  switch (stop.status) {
    case FOLDERFD_MKDIR:
      LOGE("", "mkdir failed: %s: %s, " J2534TRACE_SKIPPED_TEXT "\n", prefix.c_str(), strerror(stop.err));
      break;
    case FOLDERFD_LINK:
      LOGE("", "stat failed: %s is a link, " J2534TRACE_SKIPPED_TEXT "\n", prefix.c_str());
      break;
    case FOLDERFD_NOT_FOLDER:
      LOGE("", "stat failed: %s is not a folder, " J2534TRACE_SKIPPED_TEXT "\n", prefix.c_str());
      break;
    default:
      LOGE("", "stat failed: %s: %s, " J2534TRACE_SKIPPED_TEXT "\n", prefix.c_str(), strerror(stop.err));
      break;
  }
  return kNoFd;
}

// Opens the trace file in the folder for appending, made 0644 when new. The name is known
// to the second in a folder every user can write to: whatever else stands there (a link, a
// FIFO, a device, a folder, a file of another user, a second name of another file) is
// refused, and opening it never blocks.
int OpenTraceFile(int dirFd, const char *name, const std::string &path) {
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = openat(dirFd, name, flags | O_CREAT | O_EXCL, kFileMode);
  const bool created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = openat(dirFd, name, flags);
  if (fd < 0) {
    LOGE("", "open %s failed: %s, " J2534TRACE_SKIPPED_TEXT "\n", path.c_str(), strerror(errno));
    return kNoFd;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
      st.st_nlink != 1) {
    LOGE("", "open %s refused: not a plain file of this user, " J2534TRACE_SKIPPED_TEXT "\n", path.c_str());
    close(fd);
    return kNoFd;
  }
  if (created) fchmod(fd, kFileMode);
  return fd;
}

struct NamedBit {
  uint32_t mask;
  const char *name;
};

// One line per set bit; a bit of a multi-bit range prints the range's name.
void BitLines(const char *func, int line, uint32_t value, const NamedBit *table, size_t n) {
  for (int bit = 0; bit < 32; bit++) {
    uint32_t b = 1u << bit;
    if (!(value & b)) continue;
    for (size_t i = 0; i < n; i++) {
      if (table[i].mask & b) {
        Line("%s,%d %s\n", func, line, table[i].name);
        break;
      }
    }
  }
}

struct ConfigName {
  uint32_t id;
  const char *name;
};

const ConfigName kConfigNames[] = {
    {0x01, "DATA_RATE"},
    {0x03, "LOOPBACK"},
    {0x04, "NODE_ADDRESS"},
    {0x05, "NETWORK_LINE"},
    {0x06, "P1_MIN"},
    {0x07, "P1_MAX"},
    {0x08, "P2_MIN"},
    {0x09, "P2_MAX"},
    {0x0A, "P3_MIN"},
    {0x0B, "P3_MAX"},
    {0x0C, "P4_MIN"},
    {0x0D, "P4_MAX"},
    {0x0E, "W1"},
    {0x0F, "W2"},
    {0x10, "W3"},
    {0x11, "W4"},
    {0x12, "W5"},
    {0x13, "TIDLE"},
    {0x14, "TINIL"},
    {0x15, "TWUP"},
    {0x16, "PARITY"},
    {0x17, "BIT_SAMPLE_POINT"},
    {0x18, "SYNC_JUMP_WIDTH"},
    {0x19, "W0"},
    {0x1A, "T1_MAX"},
    {0x1B, "T2_MAX"},
    {0x1C, "T4_MAX"},
    {0x1D, "T5_MAX"},
    {0x1E, "ISO15765_BS"},
    {0x1F, "ISO15765_STMIN"},
    {0x20, "DATA_BITS"},
    {0x21, "FIVE_BAUD_MOD"},
    {0x24, "T3_MAX"},
    {0x25, "ISO15765_WFT_MAX"},
    {0x2A, "N_BR_MIN"},
    {0x2B, "ISO15765_PAD_VALUE"},
    {0x8000, "CAN_MIXED_FORMAT"},
    {0x8001, "J1962_PINS"},
    {0x805C, "FD_CAN_DATA_PHASE_RATE"},
    {0x805D, "FD_ISO15765_TX_DATA_LENGTH"},
    {0x10011, "GM_RDS_FD_ISO15765_TX_DATA_LENGTH"},
    {0x805E, "HS_CAN_TERMINATION"},
    {0x10012, "GM_RDS_HS_CAN_TERMINATION"},
    {0x10010, "GM_RDS_FD_CAN_DATA_PHASE_RATE"},
    {0x10013, "GM_RDS_UNKOWN"},
};

// A caller's DataSize or NumOfBytes is never trusted beyond one message's data.
size_t DumpLength(unsigned long n) { return n > PASSTHRU_MSG_DATA_SIZE ? PASSTHRU_MSG_DATA_SIZE : n; }

}  // namespace

int J2534Trace_OpenDir(const char *folder) {
  TraceState &st = State();
  if (st.enabled.load()) return J2534TRACE_ON;
  if (!folder || !*folder) {
    LOGE("", "no log folder, " J2534TRACE_SKIPPED_TEXT "\n");
    return J2534TRACE_ERR_NOT_OPENED;
  }
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  LOGD("", "log_path: %s\n", dir.c_str());
  int dirFd = OpenFolder(dir);
  if (dirFd == kNoFd) return J2534TRACE_ERR_NOT_OPENED;

  time_t sec = static_cast<time_t>(WallUs() / 1000000u);
  struct tm local;
  localtime_r(&sec, &local);
  char name[64];
  snprintf(name, sizeof name, "j2534_%04d%02d%02dT%02d%02d%02d.tra", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string path = (dir == "/" ? "" : dir) + "/" + name;
  int fd = OpenTraceFile(dirFd, name, path);
  close(dirFd);
  if (fd == kNoFd) return J2534TRACE_ERR_NOT_OPENED;
  auto file = std::make_shared<TraceFile>(fd);
  std::lock_guard<std::mutex> g(st.lock);
  if (st.enabled.load()) return J2534TRACE_ON;  // opened meanwhile by another thread: ours closes
  st.file = std::move(file);
  st.path = path;
  st.enabled.store(true);
  return J2534TRACE_ON;
}

int J2534Trace_Open(const char *iniPath) {
  if (J2534Trace_IsEnabled()) return J2534TRACE_ON;
  std::string folder = iniPath ? iniPath : "";
  // Drop the file name, then the folder that holds the driver.
  for (int i = 0; i < 2; i++) {
    size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) {
      LOGE("", "no log folder for ini %s, " J2534TRACE_SKIPPED_TEXT "\n", iniPath ? iniPath : "(null)");
      return J2534TRACE_ERR_NOT_OPENED;
    }
    folder.resize(slash);
  }
  folder += "/logs";
  return J2534Trace_OpenDir(folder.c_str());
}

void J2534Trace_Close(void) {
  TraceState &st = State();
  std::shared_ptr<TraceFile> file;
  {
    std::lock_guard<std::mutex> g(st.lock);
    st.enabled.store(false);
    file = std::move(st.file);
    st.path.clear();
  }
  // Lines go out with one write each: nothing is left to flush. The descriptor closes here,
  // outside the lock, or with the last writer that still holds it.
}

bool J2534Trace_IsEnabled(void) { return State().enabled.load(); }

size_t J2534Trace_GetPath(char *out, size_t size) {
  if (!out || size == 0) return 0;
  TraceState &st = State();
  std::lock_guard<std::mutex> g(st.lock);
  size_t n = st.path.size() < size - 1 ? st.path.size() : size - 1;
  memcpy(out, st.path.data(), n);
  out[n] = '\0';
  return n;
}

void J2534Trace_Printf(const char *moduleTag, const char *fmt, ...) {
  if (!State().enabled.load()) return;
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VFormat(fmt, ap);
  va_end(ap);
  WriteLine(moduleTag, msg);
}

void J2534Trace_HexDump(const char *label, const void *data, size_t length) {
  if (!data || length == 0 || !State().enabled.load()) return;
  static const char kHex[] = "0123456789ABCDEF";
  const uint8_t *p = static_cast<const uint8_t *>(data);
  std::string hex;
  hex.reserve(length * 3);
  for (size_t i = 0; i < length; i++) {
    if (i) hex += ' ';
    hex += kHex[p[i] >> 4];
    hex += kHex[p[i] & 15];
  }
  J2534Trace_Printf("", "%s(len=%d): [%s]\n", label ? label : "", static_cast<int>(length), hex.c_str());
}

void J2534Trace_HexDumpChain(const char *label, const PoolBufChain *chain) {
  if (!chain || !State().enabled.load()) return;
  size_t total = PoolBufChain_TotalLength(chain);
  if (total == 0) return;
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(total * 3);
  for (uint32_t i = 0; i < chain->count; i++) {
    const PoolBuf *b = chain->bufs ? chain->bufs[i] : nullptr;
    if (!b || !b->data) continue;
    for (uint32_t j = 0; j < b->length; j++) {
      hex += kHex[b->data[j] >> 4];
      hex += kHex[b->data[j] & 15];
      hex += ' ';
    }
  }
  J2534Trace_Printf("", "%s(len=%d): [%s]\n", label ? label : "", static_cast<int>(total), hex.c_str());
}

void J2534Trace_SetClock(J2534TraceClockFn fn) { g_clock.store(fn); }

namespace {

// The text comes formatted already: it is written as it is.
void SinkLine(const char *moduleTag, const char *text) {
  if (!text || !State().enabled.load()) return;
  WriteLine(moduleTag, text);
}

const TraceSinkOps kSinkOps = {J2534Trace_IsEnabled, SinkLine, J2534Trace_HexDump, J2534Trace_HexDumpChain};

}  // namespace

void J2534Trace_InstallSink(void) { TraceSink_Install(&kSinkOps); }

void j2534_trace_Flags_Printf(unsigned long Flags) {
  uint32_t f = static_cast<uint32_t>(Flags);
  Line("%s,%d Flags=0x%x\n", __func__, __LINE__, f);
  if (f & 0x100) Line("CAN_29BIT_ID\n");
  if (f & 0x200) Line("ISO9141_NO_CHECKSUM\n");
  if (f & 0x800) Line("CAN_ID_BOTH\n");
  if (f & 0x1000) Line("ISO9141_K_LINE_ONLY\n");
}

void j2534_trace_IOCTL_ID_Printf(unsigned long IoctlID) {
  static const char *const kNames[] = {
      nullptr,
      "GET_CONFIG",
      "SET_CONFIG",
      "READ_PIN_VOLTAGE",
      "FIVE_BAUD_INIT",
      "FAST_INIT",
      nullptr,
      "CLEAR_TX_QUEUE",
      "CLEAR_RX_QUEUE",
      "CLEAR_PERIODIC_MSGS",
      "CLEAR_MSG_FILTERS",
      "CLEAR_FUNCT_MSG_LOOKUP_TABLE",
      "ADD_TO_FUNCT_MSG_LOOKUP_TABLE",
      "DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE",
      "READ_PROG_VOLTAGE",
  };
  if (IoctlID < sizeof kNames / sizeof kNames[0] && kNames[IoctlID]) {
    Line("%s\n", kNames[IoctlID]);
    return;
  }
  Line("IOCTL_ID FAIL......(IOCTL_ID=%lu).\n", IoctlID);
  Line("******%s,%d***********************J2534_DLL_ERR_WARING*********************\n", __func__, __LINE__);
}

void j2534_trace_ProtocolID_Printf(unsigned long ProtocolID) {
  static const char *const kBase[] = {"J1850VPW",     "J1850PWM",    "ISO9141",      "ISO14230",   "CAN",
                                      "ISO15765",     "SCI_A_ENGINE", "SCI_A_TRANS", "SCI_B_ENGINE", "SCI_B_TRANS"};
  static const char *const kPs[] = {
      "J1850VPW_PS",    "J1850PWM_PS", "ISO9141_PS",  "ISO14230_PS",    "CAN_PS",           "ISO15765_PS",
      "J2610_PS",       "SW_ISO15765_PS", "SW_CAN_PS", "GM_UART_PS",    "UART_ECHO_BYTE_PS", "HONDA_DIAGH_PS",
      "J1939_PS",       "J1708_PS",    "TP2_0_PS",    "FT_CAN_PS",      "FT_ISO15765_PS",   "FD_CAN_PS",
      "FD_ISO15765_PS", "ETHERNET_NDIS"};
  const char *name = nullptr;
  if (ProtocolID >= 1 && ProtocolID <= 10) {
    name = kBase[ProtocolID - 1];
  } else if (ProtocolID >= 0x8000 && ProtocolID <= 0x8013) {
    name = kPs[ProtocolID - 0x8000];
  } else if (ProtocolID == 0x1000C) {
    name = "ISO15765_FD_PS";
  } else if (ProtocolID == 0x1000D) {
    name = "CAN_FD_PS";
  } else if (ProtocolID == 0x1000E) {
    name = "ETHERNET";
  }
  if (name) {
    Line("ProtocolID=%s\n", name);
  } else {
    Line("ProtocolID=(%d)Unrecognizable FAIL\n", static_cast<int>(ProtocolID));
  }
}

void j2534_trace_RxStatus_Printf(unsigned long RxStatus) {
  static const NamedBit kBits[] = {
      {0x01, "TX_MSG_TYPE"},
      {0x02, "START_OF_MESSAGE"},
      {0x04, "RX_BREAK"},
      {0x08, "TX_INDICATION"},
      {0x10, "ISO15765_PADDING_ERROR"},
      {0x80, "ISO15765_ADDR_TYPE"},
      {0x100, "CAN_29BIT_ID"},
      {0xFE00, "ReservedforSAE2"},
      {0xFF0000, "ReservedforSAEJ25342"},
      {0xFF000000, "ToolManufacturerSpecific"},
  };
  BitLines(__func__, __LINE__, static_cast<uint32_t>(RxStatus), kBits, sizeof kBits / sizeof kBits[0]);
}

void j2534_trace_TxStatus_Printf(unsigned long TxFlags) {
  static const NamedBit kBits[] = {
      {0x40, "ISO15765_FRAME_PAD"},
      {0x80, "ISO15765_ADDR_TYPE"},
      {0x100, "CAN_29BIT_ID"},
      {0x200, "WAIT_P3_MIN_ONLY"},
      {0x400, "SW_CAN_HV_TX"},
      {0xF800, "ReservedforSAE2"},
      {0x3F0000, "ReservedforSAEJ25342"},
      {0x400000, "SCI_MODE"},
      {0x800000, "SCI_TX_VOLTAGE"},
      {0xFF000000, "ToolManufacturerSpecific"},
  };
  BitLines(__func__, __LINE__, static_cast<uint32_t>(TxFlags), kBits, sizeof kBits / sizeof kBits[0]);
}

void j2534_trace_PASSTHRU_MSG_Printf(const char *label, const PASSTHRU_MSG *msg) {
  if (!State().enabled.load()) return;
  // The address as the hex digits alone: "0x%p" must not print "0x0x".
  char addr[2 * sizeof(void *) + 1];
  snprintf(addr, sizeof addr, "%0*" PRIXPTR, static_cast<int>(2 * sizeof(void *)), reinterpret_cast<uintptr_t>(msg));
  Line("========== %s Message addr=0x%s==========\n", label ? label : "", addr);
  if (!msg) return;
  Line("Protocol ID: 0x%08lX\n", msg->ProtocolID);
  Line("Receive Status: 0x%08lX\n", msg->RxStatus);
  Line("Transmit Flags: 0x%08lX\n", msg->TxFlags);
  Line("Timestamp: %lu\n", msg->Timestamp);
  Line("ExtraDataIndex: %lu\n", msg->ExtraDataIndex);
  Line("Data Size: %lu\n", msg->DataSize);
  J2534Trace_HexDump("Data", msg->Data, DumpLength(msg->DataSize));
}

void j2534_trace_SBYTE_ARRAY_Printf(const char *label, const SBYTE_ARRAY *array) {
  if (!State().enabled.load()) return;
  Line("---SBYTE_ARRAY (%s)start---\n", label ? label : "");
  if (!array) return;
  Line("BytePtr=0x%08" PRIXPTR "\n", reinterpret_cast<uintptr_t>(array->BytePtr));
  Line("NumOfBytes=%d\n", static_cast<int>(array->NumOfBytes));
  J2534Trace_HexDump("Bytes", array->BytePtr, DumpLength(array->NumOfBytes));
}

const char *J2534Trace_ConfigName(unsigned long id) {
  for (const ConfigName &c : kConfigNames) {
    if (c.id == id) return c.name;
  }
  return nullptr;
}

void j2534_trace_SCONFIG_LIST_Printf(const SCONFIG_LIST *list) {
  if (!list || !list->ConfigPtr || !State().enabled.load()) return;
  for (unsigned long i = 0; i < list->NumOfParams; i++) {
    const SCONFIG &c = list->ConfigPtr[i];
    const char *name = J2534Trace_ConfigName(c.Parameter);
    if (name) {
      Line("%s=%d\n", name, static_cast<int>(c.Value));
    } else {
      Line("0x%X=%d\n", static_cast<unsigned>(c.Parameter), static_cast<int>(c.Value));
    }
  }
}

void J2534Trace_StepLine(unsigned long step, const char *name, const char *fmt, ...) {
  if (!J2534Trace_IsEnabled()) return;
  char args[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(args, sizeof args, fmt, ap);
  va_end(ap);
  J2534Trace_Printf("", "Step=%lu,F=<%s(%s)>\r\n", step, name, args);
}
