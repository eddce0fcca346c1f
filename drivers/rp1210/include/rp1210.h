/* Public interface of the Pelko RP1210 driver (TMC RP1210 API).
 *
 * Linux build: the standard's C types are kept as they stand (short, long, char *, the
 * window handle as void *), with C linkage. Clients load "Pelko_RP1210.so" by path and
 * look the ten functions up by name. */
#ifndef PELKO_RP1210_H
#define PELKO_RP1210_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PELKO_RP1210_API __attribute__((visibility("default")))
#else
#define PELKO_RP1210_API
#endif

/* ---- Return codes ---- */

#define NO_ERRORS 0
#define ERR_DLL_NOT_INITIALIZED 128
#define ERR_INVALID_CLIENT_ID 129
#define ERR_CLIENT_ALREADY_CONNECTED 130
#define ERR_CLIENT_AREA_FULL 131
#define ERR_INVALID_PROTOCOL 136
#define ERR_TX_QUEUE_CORRUPT 138
#define ERR_RX_QUEUE_FULL 139
#define ERR_MESSAGE_TOO_LONG 141
#define ERR_HARDWARE_NOT_RESPONDING 142
#define ERR_COMMAND_NOT_SUPPORTED 143
#define ERR_INVALID_COMMAND 144
#define ERR_ADDRESS_CLAIM_FAILED 146
#define ERR_CLIENT_DISCONNECTED 148
#define ERR_MESSAGE_NOT_SENT 159
#define ERR_MAX_FILTERS_EXCEEDED 161

/* ---- Functions ---- */

/* Connects a client: returns its id (0 to 127) or an error code (128 and up). */
PELKO_RP1210_API short RP1210_ClientConnect(void *hwndClient, short nDeviceID, char *fpchProtocol,
                                            long lSendBuffer, long lReceiveBuffer,
                                            short nIsAppPacketizingIncomingMsgs);
PELKO_RP1210_API short RP1210_ClientDisconnect(short nClientID);
/* The length of the message written, 0 when none is waiting (non-blocking), or a negative
 * error code. */
PELKO_RP1210_API short RP1210_ReadMessage(short nClientID, char *fpchAPIMessage, short nBufferSize,
                                          short nBlockOnRead);
PELKO_RP1210_API short RP1210_SendMessage(short nClientID, char *fpchClientMessage, short nMessageSize,
                                          short nNotifyStatusOnTx, short nBlockOnSend);
PELKO_RP1210_API short RP1210_SendCommand(short nCommandNumber, short nClientID, char *fpchClientCommand,
                                          short nMessageSize);
PELKO_RP1210_API void RP1210_ReadVersion(char *fpchDLLMajorVersion, char *fpchDLLMinorVersion,
                                         char *fpchAPIMajorVersion, char *fpchAPIMinorVersion);
PELKO_RP1210_API short RP1210_ReadDetailedVersion(short nClientID, char *fpchAPIVersionInfo,
                                                  char *fpchDLLVersionInfo, char *fpchFWVersionInfo);
/* Writes the code's symbolic name (at most 80 bytes with the terminating zero). */
PELKO_RP1210_API short RP1210_GetErrorMsg(short ErrorCode, char *fpchMessage);
PELKO_RP1210_API short RP1210_GetLastErrorMsg(short ErrorCode, int *SubErrorCode, char *fpchDescription,
                                              short nClientID);
PELKO_RP1210_API short RP1210_GetHardwareStatus(short nClientID, char *fpchClientInfo, short nInfoSize,
                                                short nBlockOnRequest);

/* ---- Function pointer types, for clients that look the functions up ---- */

typedef short (*fxRP1210_ClientConnect)(void *, short, char *, long, long, short);
typedef short (*fxRP1210_ClientDisconnect)(short);
typedef short (*fxRP1210_ReadMessage)(short, char *, short, short);
typedef short (*fxRP1210_SendMessage)(short, char *, short, short, short);
typedef short (*fxRP1210_SendCommand)(short, short, char *, short);
typedef void (*fxRP1210_ReadVersion)(char *, char *, char *, char *);
typedef short (*fxRP1210_ReadDetailedVersion)(short, char *, char *, char *);
typedef short (*fxRP1210_GetErrorMsg)(short, char *);
typedef short (*fxRP1210_GetLastErrorMsg)(short, int *, char *, short);
typedef short (*fxRP1210_GetHardwareStatus)(short, char *, short, short);

#ifdef __cplusplus
}
#endif

#endif /* PELKO_RP1210_H */
