/* j2534_road: a small J2534 client that walks the driver's whole road once and says what it sees.
 *
 *   j2534_road LIBRARY [--console FILE]
 *
 * It loads the driver by path, opens the first VCI the driver finds, reads the versions and the
 * battery voltage, asks the vehicle for its VIN on ISO 15765, runs a tester-present message on
 * CAN for a moment, and closes. The driver writes its own console lines to standard output; they
 * go to FILE (default /dev/null) so that this program's lines stay readable, and the line in
 * which the driver names the interface it found tells how the VCI was reached.
 * Exit status 0 when every step worked. */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "j2534.h"

/* Stream for this program's own lines. It is a duplicate of the original standard output, so it
   keeps reaching the terminal after stdout is redirected to the console file. */
static FILE *out;
/* Where the driver's stdout lines go; SayHowFound reads this same file back. */
static const char *consolePath = "/dev/null";

/* Entry points resolved from the loaded library with dlsym. They stay null until main finds them. */
static PTOPEN Open;
static PTCLOSE Close;
static PTCONNECT Connect;
static PTDISCONNECT Disconnect;
static PTREADMSGS ReadMsgs;
static PTWRITEMSGS WriteMsgs;
static PTSTARTPERIODICMSG StartPeriodicMsg;
static PTSTOPPERIODICMSG StopPeriodicMsg;
static PTSTARTMSGFILTER StartMsgFilter;
static PTREADVERSION ReadVersion;
static PTGETLASTERROR GetLastError;
static PTIOCTL Ioctl;

/* Appends the driver's last error text to the step's return code and returns 1, so callers can OR
   the result into their failure flag. The buffer is 80 bytes, the size the J2534 GetLastError text
   is given. */
static int Fail(const char *step, long rc) {
  char text[80] = "";
  if (GetLastError) GetLastError(text);
  fprintf(out, "%s failed: %ld (%s)\n", step, rc, text);
  return 1;
}

/* Names each missing symbol as it is looked up, so main can exit without printing them again. */
static void *Find(void *lib, const char *name) {
  void *fn = dlsym(lib, name);
  if (!fn) fprintf(out, "the library has no %s\n", name);
  return fn;
}

/* Uses a monotonic clock so the 3 s answer deadline is not bent by wall-clock changes. */
static double Seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* How the driver reached the VCI: its console line "module type=T interface[K] NAME online.". */
static void SayHowFound(void) {
  FILE *f;
  char line[512];
  /* The driver runs in this process and writes through the same stdout, so its buffered lines must
     be flushed to the file before the file is read. */
  fflush(stdout);
  f = fopen(consolePath, "r");
  if (!f) return;
  while (fgets(line, sizeof line, f)) {
    const char *p = strstr(line, "interface[");
    int kind;
    char name[400];
    /* Skips any line that lacks " online." or "interface[", or that does not yield both fields.
       %399s keeps the name within its 400-byte buffer. */
    if (!strstr(line, " online.") || !p || sscanf(p, "interface[%d] %399s", &kind, name) != 2) continue;
    switch (kind) {
      case 6: {
        const char *dir = getenv("PELKO_PIPE_DIR");
        fprintf(out, "  found on the VCI's pipe %s%s%s\n", dir ? dir : "", dir ? "/" : "", name);
        break;
      }
      case 3: fprintf(out, "  found by UDP discovery, linked by TCP to %s\n", name); break;
      case 2: fprintf(out, "  found on USB, linked by its serial port %s\n", name); break;
      default: fprintf(out, "  found on interface kind %d, %s\n", kind, name); break;
    }
    /* Only the first matching line is reported. */
    break;
  }
  fclose(f);
}

static void PrintBytes(const char *label, const unsigned char *d, unsigned long n) {
  unsigned long i;
  fprintf(out, "%s", label);
  for (i = 0; i < n; i++) fprintf(out, " %02X", d[i]);
  fprintf(out, "\n");
}

/* Zeroes the whole message, so fields not set here (flags, timestamps, extra-data index) go out as
   zero. */
static PASSTHRU_MSG Msg(unsigned long protocol, const unsigned char *data, unsigned long n) {
  PASSTHRU_MSG m;
  memset(&m, 0, sizeof m);
  m.ProtocolID = protocol;
  m.DataSize = n;
  memcpy(m.Data, data, n);
  return m;
}

/* Asks on ISO 15765 and prints the answer; the transmit-done indication comes first. */
static int Request(unsigned long ch, const unsigned char *req, unsigned long n, const char *what) {
  PASSTHRU_MSG m = Msg(ISO15765, req, n), rx;
  unsigned long count = 1;
  double end;
  long rc;
  fprintf(out, "  %s\n", what);
  /* The first four bytes of a message are the CAN identifier, so only the payload after them is
     printed. */
  PrintBytes("    request 7E0:", req + 4, n - 4);
  rc = WriteMsgs(ch, &m, &count, 1000);
  if (rc != STATUS_NOERROR) return Fail("PassThruWriteMsgs", rc);
  /* Gives the answer 3 s in total, with each read waiting up to 500 ms. */
  end = Seconds() + 3;
  while (Seconds() < end) {
    count = 1;
    rc = ReadMsgs(ch, &rx, &count, 500);
    if (rc == ERR_BUFFER_EMPTY || count == 0) continue;
    /* A timeout that still delivered a message is accepted. Any other error ends the request. */
    if (rc != STATUS_NOERROR && rc != ERR_TIMEOUT) return Fail("PassThruReadMsgs", rc);
    if (rx.RxStatus & TX_DONE) continue; /* our own request has left */
    PrintBytes("    answer  7E8:", rx.Data + 4, rx.DataSize - 4);
    /* Checks for a VIN answer (49 02 after the identifier) and prints from byte 7 on. A
       17-character VIN, for example, arrives with DataSize 24. */
    if (rx.DataSize > 7 && rx.Data[4] == 0x49 && rx.Data[5] == 0x02)
      fprintf(out, "    VIN %.*s\n", (int)(rx.DataSize - 7), (const char *)rx.Data + 7);
    return 0;
  }
  fprintf(out, "    no answer within 3 s\n");
  return 1;
}

int main(int argc, char **argv) {
  const char *libPath = NULL;
  void *lib;
  unsigned long device = 0, iso = 0, can = 0, filter = 0, periodic = 0, mv = 0;
  char fw[80], dll[80], api[80];
  long rc;
  int i, fd, bad = 0;
  double t0;

  /* Our lines go to the real standard output; the driver's console lines go to the file. */
  fd = dup(STDOUT_FILENO);
  out = fd >= 0 ? fdopen(fd, "w") : NULL;
  if (!out) return 2;
  /* Line buffering makes each line appear as soon as it is written. */
  setvbuf(out, NULL, _IOLBF, 0);
  for (i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--console") == 0 && i + 1 < argc)
      consolePath = argv[++i];
    else if (!libPath)
      libPath = argv[i];
    else {
      fprintf(out, "usage: j2534_road LIBRARY [--console FILE]\n");
      return 2;
    }
  }
  if (!libPath) {
    fprintf(out, "usage: j2534_road LIBRARY [--console FILE]\n");
    return 2;
  }
  /* Flushes anything still buffered for the terminal before stdout is pointed at the console file. */
  fflush(stdout);
  /* The file is truncated, so SayHowFound reads only this run's lines. */
  fd = open(consolePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
    fprintf(out, "cannot write the driver's console lines to %s\n", consolePath);
    return 2;
  }
  /* After dup2, STDOUT_FILENO holds its own reference to the file, so this descriptor is no longer
     needed. */
  close(fd);

  /* RTLD_NOW resolves all of the library's symbols at load time, so a broken library fails here
     rather than mid-run. */
  lib = dlopen(libPath, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(out, "cannot load %s: %s\n", libPath, dlerror());
    return 1;
  }
  Open = (PTOPEN)Find(lib, "PassThruOpen");
  Close = (PTCLOSE)Find(lib, "PassThruClose");
  Connect = (PTCONNECT)Find(lib, "PassThruConnect");
  Disconnect = (PTDISCONNECT)Find(lib, "PassThruDisconnect");
  ReadMsgs = (PTREADMSGS)Find(lib, "PassThruReadMsgs");
  WriteMsgs = (PTWRITEMSGS)Find(lib, "PassThruWriteMsgs");
  StartPeriodicMsg = (PTSTARTPERIODICMSG)Find(lib, "PassThruStartPeriodicMsg");
  StopPeriodicMsg = (PTSTOPPERIODICMSG)Find(lib, "PassThruStopPeriodicMsg");
  StartMsgFilter = (PTSTARTMSGFILTER)Find(lib, "PassThruStartMsgFilter");
  ReadVersion = (PTREADVERSION)Find(lib, "PassThruReadVersion");
  GetLastError = (PTGETLASTERROR)Find(lib, "PassThruGetLastError");
  Ioctl = (PTIOCTL)Find(lib, "PassThruIoctl");
  /* Find has already named each missing function, so main only exits here. */
  if (!Open || !Close || !Connect || !Disconnect || !ReadMsgs || !WriteMsgs || !StartPeriodicMsg ||
      !StopPeriodicMsg || !StartMsgFilter || !ReadVersion || !GetLastError || !Ioctl)
    return 1;

  t0 = Seconds();
  /* A null name asks the driver for the first VCI it finds. */
  rc = Open(NULL, &device);
  if (rc != STATUS_NOERROR) return Fail("PassThruOpen", rc);
  fprintf(out, "PassThruOpen: device %lu open after %.1f s\n", device, Seconds() - t0);
  /* Runs after Open, by which time the driver has printed its online line. */
  SayHowFound();

  rc = ReadVersion(device, fw, dll, api);
  if (rc != STATUS_NOERROR) {
    bad |= Fail("PassThruReadVersion", rc);
  } else {
    fprintf(out, "  firmware %s, driver %s, J2534 API %s\n", fw, dll, api);
  }

  rc = Connect(device, ISO15765, 0, 500000, &iso);
  if (rc != STATUS_NOERROR) {
    bad |= Fail("PassThruConnect ISO 15765", rc);
  } else {
    static const unsigned char mask[] = {0xFF, 0xFF, 0xFF, 0xFF}, pattern[] = {0, 0, 0x07, 0xE8},
                               flow[] = {0, 0, 0x07, 0xE0};
    /* Each request is the 4-byte identifier 7E0 followed by the service bytes. */
    static const unsigned char vin[] = {0, 0, 0x07, 0xE0, 0x09, 0x02}, speed[] = {0, 0, 0x07, 0xE0, 0x01, 0x0D};
    PASSTHRU_MSG m = Msg(ISO15765, mask, 4), p = Msg(ISO15765, pattern, 4), f = Msg(ISO15765, flow, 4);
    fprintf(out, "ISO 15765 channel %lu at 500 kbit/s\n", iso);

    /* The battery reading arrives in millivolts; 12600, for example, prints as 12.60 V. */
    rc = Ioctl(iso, READ_VBATT, NULL, &mv);
    if (rc != STATUS_NOERROR)
      bad |= Fail("READ_VBATT", rc);
    else
      fprintf(out, "  battery %.2f V\n", mv / 1000.0);

    /* Under J2534, ISO 15765 traffic is received only through a flow-control filter. This one
       matches all four identifier bytes exactly. */
    rc = StartMsgFilter(iso, FLOW_CONTROL_FILTER, &m, &p, &f, &filter);
    if (rc != STATUS_NOERROR) {
      bad |= Fail("PassThruStartMsgFilter", rc);
    } else {
      fprintf(out, "  flow-control filter: answers from 7E8, flow control to 7E0\n");
      /* Request returns 0 or 1, so a failed request marks the run bad but the next one still runs. */
      bad |= Request(iso, vin, sizeof vin, "vehicle information, VIN (09 02)");
      bad |= Request(iso, speed, sizeof speed, "vehicle speed (01 0D)");
    }
  }

  rc = Connect(device, CAN, 0, 500000, &can);
  if (rc != STATUS_NOERROR) {
    bad |= Fail("PassThruConnect CAN", rc);
  } else {
    static const unsigned char tp[] = {0, 0, 0x07, 0xDF, 0x02, 0x3E, 0x80};
    PASSTHRU_MSG m = Msg(CAN, tp, sizeof tp);
    fprintf(out, "CAN channel %lu\n", can);
    /* The VCI sends the message every 2000 ms until it is stopped. It is stopped right after
       starting, so the run checks only start and stop. */
    rc = StartPeriodicMsg(can, &m, &periodic, 2000);
    if (rc != STATUS_NOERROR) {
      bad |= Fail("PassThruStartPeriodicMsg", rc);
    } else {
      fprintf(out, "  periodic tester present (7DF: 02 3E 80) every 2000 ms on the VCI, id %lu\n", periodic);
      rc = StopPeriodicMsg(can, periodic);
      if (rc != STATUS_NOERROR) bad |= Fail("PassThruStopPeriodicMsg", rc);
      else fprintf(out, "  periodic message stopped\n");
    }
    rc = Disconnect(can);
    if (rc != STATUS_NOERROR) bad |= Fail("PassThruDisconnect CAN", rc);
  }
  /* iso stays 0 when the ISO 15765 connect failed, so no disconnect is attempted in that case. */
  if (iso) {
    rc = Disconnect(iso);
    if (rc != STATUS_NOERROR) bad |= Fail("PassThruDisconnect ISO 15765", rc);
  }
  rc = Close(device);
  /* A failed close ends the run with 1, whatever the earlier steps did. */
  if (rc != STATUS_NOERROR) return Fail("PassThruClose", rc);
  fprintf(out, "PassThruClose: device %lu closed%s\n", device, bad ? " (some steps failed)" : "");
  return bad ? 1 : 0;
}
