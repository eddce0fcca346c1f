// The ten exported RP1210 functions: each a thin frame (step counter, trace of its
// arguments and its exit, last error) around the RP1210 clients on the channel engine.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "j2534/j2534err.h"
#include "j2534/j2534trace.h"
#include "rp1210.h"
#include "rp1210/rp1210client.h"
#include "rp1210/rp1210err.h"
#include "rp1210/rp1210ini.h"

namespace {

// Copied out by RP1210_ReadVersion (the first four) and RP1210_ReadDetailedVersion (the last
// three); Put copies the terminating zero as well, so each caller buffer must hold the string's
// length plus one.
const char kDllMajor[] = "1.0";
const char kDllMinor[] = "0.1";
const char kApiMajor[] = "2";
const char kApiMinor[] = "0";
const char kApiVersion[] = "2.0";
const char kDllVersion[] = "1.0.0.1";
const char kFwVersion[] = "3.0";

// Shared by every exported function and atomic, so calls from several threads each get their own
// step number for their trace line; the first call gets 1.
std::atomic<uint32_t> g_step{0};

// The transport core's lines go into this library's trace from the moment it is loaded.
struct TraceSinkInstaller {
  TraceSinkInstaller() { J2534Trace_InstallSink(); }
} g_traceSinkInstaller;

uint32_t Enter() { return ++g_step; }

// Keeps a null pointer from reaching a %s in the trace formats.
const char *Text(const char *s) { return s ? s : "(null)"; }

// A plain success or a failure: the exit line, and the code when it is one.
short Exit(const char *name, int point, long rc) {
  J2534Trace_Printf("", "EXIT FUNC=<%s,%d>\r\n", name, point);
  if (rc != 0) J2534Trace_Printf("", "\r\n.....errorcode=%d.....\r\n\r\n", static_cast<int>(rc));
  // The last error holds the code's magnitude: reads return negative codes, so -139 is stored as
  // 139, while a code of 142 from a connect is stored as 142; a result of 0 clears it.
  J2534Err_SetLast(static_cast<uint32_t>(rc < 0 ? -rc : rc));
  return static_cast<short>(rc);
}
// __func__ and __LINE__ let the exit line name the exported function and the return it left
// through.
#define EXIT(rc) Exit(__func__, __LINE__, (rc))

// A success that returns a value (a client id, a length).
short ExitValue(const char *name, int point, long value) {
  J2534Trace_Printf("", "EXIT FUNC=<%s,%d>\r\n\r\n", name, point);
  // A result of 0, such as a non-blocking read that found nothing, writes only the exit line.
  if (value != 0) J2534Trace_Printf("", ".....result=%d.....\r\n\r\n", static_cast<int>(value));
  J2534Err_SetLast(0);
  return static_cast<short>(value);
}
#define EXIT_VALUE(v) ExitValue(__func__, __LINE__, (v))

// Copies text into a caller's buffer that is not null.
void Put(char *out, const char *text) {
  // Null outputs are skipped, so a caller may leave any version buffer out.
  if (out) memcpy(out, text, strlen(text) + 1);
}

}  // namespace

extern "C" {

PELKO_RP1210_API short RP1210_ClientConnect(void *hwndClient, short nDeviceID, char *fpchProtocol,
                                            long lSendBuffer, long lReceiveBuffer,
                                            short nIsAppPacketizingIncomingMsgs) {
  // Taken first, so the step numbers follow the order of the calls even before the ini is read.
  uint32_t step = Enter();
  // The ini may open the trace: read it before the first line.
  RP1210_LoadIni();
  J2534Trace_StepLine(step, __func__,
           "hwndClient=%d, nDeviceID=%d, fpchProtocol=%s, lSendBuffer=%d, lReceiveBuffer=%d, "
           "nIsAppPacketizingIncomingMsgs=%d",
           static_cast<int>(reinterpret_cast<intptr_t>(hwndClient)), nDeviceID, Text(fpchProtocol),
           static_cast<int>(lSendBuffer), static_cast<int>(lReceiveBuffer), nIsAppPacketizingIncomingMsgs);
  long rc = RP1210Client_Connect(fpchProtocol);
  // Only 0 to 127 is a client id: rc 1 is traced as result=1 and clears the last error, while rc
  // 142 goes through EXIT and is traced and kept as errorcode=142.
  if (rc >= 0 && rc < 128) return EXIT_VALUE(rc);
  return EXIT(rc);
}

PELKO_RP1210_API short RP1210_ClientDisconnect(short nClientID) {
  uint32_t step = Enter();
  // Traced as unsigned, so an id of -1 shows as 65535.
  J2534Trace_StepLine(step, __func__, "%lu", static_cast<unsigned long>(static_cast<unsigned short>(nClientID)));
  return EXIT(RP1210Client_Disconnect(nClientID));
}

PELKO_RP1210_API short RP1210_ReadMessage(short nClientID, char *fpchAPIMessage, short nBufferSize,
                                          short nBlockOnRead) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "nClientID=%d, fpchAPIMessage=%p, nBufferSize=%d, nBlockOnRead=%d", nClientID,
           static_cast<void *>(fpchAPIMessage), nBufferSize, nBlockOnRead);
  long rc = RP1210Client_Read(nClientID, reinterpret_cast<unsigned char *>(fpchAPIMessage), nBufferSize,
                              nBlockOnRead != 0);
  // Errors stay negative in the return value; EXIT stores their magnitude as the last error.
  if (rc < 0) return EXIT(rc);
  // Only the rc bytes that were written are dumped; a read of 0 dumps nothing.
  if (fpchAPIMessage && rc > 0) J2534Trace_HexDump("APIMessage", fpchAPIMessage, static_cast<size_t>(rc));
  return EXIT_VALUE(rc);
}

PELKO_RP1210_API short RP1210_SendMessage(short nClientID, char *fpchClientMessage, short nMessageSize,
                                          short nNotifyStatusOnTx, short nBlockOnSend) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "nClientID=%d, fpchClientMessage=%p, nMessageSize=%d, nNotifyStatusOnTx=%d, nBlockOnSend=%d",
           nClientID, static_cast<void *>(fpchClientMessage), nMessageSize, nNotifyStatusOnTx, nBlockOnSend);
  // Dumped before the send, so the trace shows the bytes even when the send fails.
  if (fpchClientMessage && nMessageSize > 0) J2534Trace_HexDump("ClientMessage", fpchClientMessage, nMessageSize);
  return EXIT(RP1210Client_Send(nClientID, reinterpret_cast<const unsigned char *>(fpchClientMessage), nMessageSize));
}

PELKO_RP1210_API short RP1210_SendCommand(short nCommandNumber, short nClientID, char *fpchClientCommand,
                                          short nMessageSize) {
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "nClientID=%d, nCommandNumber=%d, fpchClientCommand=%p, nMessageSize=%d", nClientID,
           nCommandNumber, static_cast<void *>(fpchClientCommand), nMessageSize);
  if (fpchClientCommand && nMessageSize > 0) J2534Trace_HexDump("ClientCommand", fpchClientCommand, nMessageSize);
  // The exported call takes the command first, the client layer takes the client id first.
  return EXIT(RP1210Client_Command(nClientID, nCommandNumber, reinterpret_cast<unsigned char *>(fpchClientCommand),
                                   nMessageSize));
}

PELKO_RP1210_API void RP1210_ReadVersion(char *fpchDLLMajorVersion, char *fpchDLLMinorVersion,
                                         char *fpchAPIMajorVersion, char *fpchAPIMinorVersion) {
  uint32_t step = Enter();
  Put(fpchDLLMajorVersion, kDllMajor);
  Put(fpchDLLMinorVersion, kDllMinor);
  Put(fpchAPIMajorVersion, kApiMajor);
  Put(fpchAPIMinorVersion, kApiMinor);
  // Traced once written: the caller's buffers hold nothing readable before.
  J2534Trace_StepLine(step, __func__, "fpchDLLMajorVersion=%s, fpchDLLMinorVersion=%s, fpchAPIMajorVersion=%s, fpchAPIMinorVersion=%s",
           Text(fpchDLLMajorVersion), Text(fpchDLLMinorVersion), Text(fpchAPIMajorVersion),
           Text(fpchAPIMinorVersion));
  // No return code: neither the error line nor the last error is touched, only the exit line is
  // written.
  J2534Trace_Printf("", "EXIT FUNC=<%s,%d>\r\n", __func__, __LINE__);
}

PELKO_RP1210_API short RP1210_ReadDetailedVersion(short nClientID, char *fpchAPIVersionInfo,
                                                  char *fpchDLLVersionInfo, char *fpchFWVersionInfo) {
  uint32_t step = Enter();
  Put(fpchAPIVersionInfo, kApiVersion);
  Put(fpchDLLVersionInfo, kDllVersion);
  Put(fpchFWVersionInfo, kFwVersion);
  J2534Trace_StepLine(step, __func__, "nClientID=%d, fpchAPIVersionInfo=%s, fpchDLLVersionInfo=%s, fpchFWVersionInfo=%s",
           nClientID, Text(fpchAPIVersionInfo), Text(fpchDLLVersionInfo), Text(fpchFWVersionInfo));
  return EXIT(0);
}

PELKO_RP1210_API short RP1210_GetErrorMsg(short ErrorCode, char *fpchMessage) {
  uint32_t step = Enter();
  // The name depends only on ErrorCode; the function returns 0 whatever code it is given.
  RP1210Err_Text(ErrorCode, fpchMessage);
  J2534Trace_StepLine(step, __func__, "fpchMessage=%s", Text(fpchMessage));
  return EXIT(0);
}

PELKO_RP1210_API short RP1210_GetLastErrorMsg(short ErrorCode, int *SubErrorCode, char *fpchDescription,
                                              short nClientID) {
  uint32_t step = Enter();
  // The text comes from the ErrorCode argument, not from the stored last error; nClientID is only
  // traced.
  RP1210Err_Text(ErrorCode, fpchDescription);
  if (SubErrorCode) *SubErrorCode = -1;  // no sub-code is kept
  J2534Trace_StepLine(step, __func__, "ErrorCode=%d, fpchDescription=%s, nClientID=%d", ErrorCode, Text(fpchDescription),
           nClientID);
  return EXIT(0);
}

PELKO_RP1210_API short RP1210_GetHardwareStatus(short nClientID, char *fpchClientInfo, short nInfoSize,
                                                short nBlockOnRequest) {
  (void)nClientID;
  (void)nBlockOnRequest;
  uint32_t step = Enter();
  J2534Trace_StepLine(step, __func__, "%s", "");
  // No status is kept: the caller gets zeros, never its own unwritten bytes back.
  if (fpchClientInfo && nInfoSize > 0) memset(fpchClientInfo, 0, static_cast<size_t>(nInfoSize));
  return EXIT(0);
}

}  // extern "C"
