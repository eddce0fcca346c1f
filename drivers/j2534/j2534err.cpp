/*
 * Keeps the driver's last error code and an optional detail in one 64-bit atomic, with the code in
 * the low 32 bits and the detail in the high 32, and turns such a pair into the text
 * PassThruGetLastError returns. A detail is either staged with J2534Err_SetDetail and picked up by
 * the next J2534Err_SetLast, or given at once with J2534Err_SetLastDetail. J2534Err_Describe loads
 * the word once, so the code and detail it describes come from the same store.
 */
#include "j2534/j2534err.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "j2534.h"
#include "j2534/j2534trace.h"

namespace {

// Code in the low half, detail in the high half.
std::atomic<uint64_t> g_last{0};
// Staged detail for the next J2534Err_SetLast, which swaps it back to 0 so it attaches to one code
// only.
std::atomic<uint32_t> g_pendingDetail{0};

struct CodeText {
  uint32_t code;
  const char *text;
};

// Texts longer than the caller's buffer are kept cut at 79 characters.
const CodeText kTexts[] = {
    {STATUS_NOERROR, "Function completed successfully"},
    {ERR_INVALID_CHANNEL_ID, "Channel Identifier or handle is not recognized"},
    {ERR_DEVICE_NOT_CONNECTED, "PassThru device is not connected to the PC"},
    {ERR_TIMEOUT, "Timeout violation. PassThru device is unable to read specified number of messag"},
    {ERR_DEVICE_IN_USE, "Device is currently in use"},
    {ERR_BUFFER_EMPTY, "PassThru device could not read any messages from the vehicle network"},
    {ERR_CHANNEL_IN_USE, "Channel number is currently connected"},
    {ERR_INVALID_DEVICE_ID, "PassThru device identifier is not recognized"},
    {ERR_INVALID_IOCTL_PARAM_ID, "Invalid IOCTL Parameter ID (either in the reserved range or not appropriate for"},
    {PELKO_ERR_OPEN_MVCI, "Open mvci resource failed."},
    {PELKO_ERR_READ_MVCI, "Read mvci resource failed."},
    {PELKO_ERR_OPEN_UDS_SOCKET, "Open UDS socket failed."},
    {PELKO_ERR_READ_MVCI_INFO, "Read mvci information failed."},
    {PELKO_ERR_MVCI_INFO, "Read mvci information error."},
    {PELKO_ERR_CONTROL_MVCI, "Control mvci resource failed."},
    {PELKO_ERR_WRITE_MVCI, "write mvci resource failed."},
};

const char kFastInitText[] = "Failed to initiate a fast initialization sequence";

// Copies at most J2534ERR_TEXT_SIZE - 1 (79) bytes and then the zero, so a text of any length fits
// the 80-byte buffer.
size_t CopyText(const char *text, char *out) {
  size_t n = strnlen(text, J2534ERR_TEXT_SIZE - 1);
  memcpy(out, text, n);
  out[n] = '\0';
  return n;
}

}  // namespace

void J2534Err_SetLast(uint32_t code) {
  // Reads and clears the staged detail in one step. Example: SetDetail(100) then
  // SetLast(ERR_FAILED) stores 100 << 32 | ERR_FAILED, and a second SetLast(ERR_FAILED) stores
  // detail 0.
  uint64_t detail = g_pendingDetail.exchange(0);
  g_last.store(detail << 32 | code);
}

void J2534Err_SetDetail(uint32_t detail) { g_pendingDetail.store(detail); }

void J2534Err_SetLastDetail(uint32_t code, uint32_t detail) {
  // Drops any staged detail, so it cannot attach to the next SetLast.
  g_pendingDetail.store(0);
  g_last.store(static_cast<uint64_t>(detail) << 32 | code);
}

uint32_t J2534Err_GetLast(void) { return static_cast<uint32_t>(g_last.load()); }

uint32_t J2534Err_GetDetail(void) { return static_cast<uint32_t>(g_last.load() >> 32); }

size_t J2534Err_Text(uint32_t code, uint32_t detail, char *out) {
  if (!out) return 0;
  // Checked before the table because this text depends on the detail as well as the code.
  if (code == ERR_FAILED && detail == J2534ERR_DETAIL_FAST_INIT) return CopyText(kFastInitText, out);
  for (const CodeText &t : kTexts) {
    if (t.code == code) return CopyText(t.text, out);
  }
  // Every other code, ERR_FAILED without the fast-init detail included, gets the short
  // form, so the caller never reads a buffer that was left unwritten.
  int n = snprintf(out, J2534ERR_TEXT_SIZE, "%s%d", "err ", static_cast<int>(code));
  return n < 0 ? 0 : static_cast<size_t>(n);
}

long J2534Err_Describe(char *pErrorDescription) {
  if (!pErrorDescription) return ERR_NULL_PARAMETER;
  uint64_t last = g_last.load();
  J2534Err_Text(static_cast<uint32_t>(last), static_cast<uint32_t>(last >> 32), pErrorDescription);
  J2534Trace_Printf("J2534", "pErrorDescription=%s\n", pErrorDescription);
  return STATUS_NOERROR;
}
