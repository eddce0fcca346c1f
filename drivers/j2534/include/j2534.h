/* Public interface of the Pelko J2534 pass-thru driver (J2534 04.04 API).
 *
 * Linux build: the standard's C types are kept as they stand, so on 64-bit Linux
 * `unsigned long` is 8 bytes and PASSTHRU_MSG is 6 x 8 + 4128 bytes. Every value the
 * driver takes or returns still fits in 32 bits. */
#ifndef PELKO_J2534_H
#define PELKO_J2534_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
/* Keeps each exported function visible when the library is built with symbols hidden by default.
   Compilers other than GCC-compatible ones get no attribute. */
#define PELKO_J2534_API __attribute__((visibility("default")))
#else
#define PELKO_J2534_API
#endif

/* ---- Messages and parameter records ---- */

#define PASSTHRU_MSG_DATA_SIZE 4128

/* One bus message as passed to and from the read, write, periodic and filter calls. DataSize gives
   the number of bytes of Data in use, at most PASSTHRU_MSG_DATA_SIZE. On 64-bit Linux the struct
   is 6 × 8 + 4128 = 4176 bytes; on a 32-bit build it is 6 × 4 + 4128 = 4152. */
typedef struct {
  unsigned long ProtocolID;
  unsigned long RxStatus;
  unsigned long TxFlags;
  unsigned long Timestamp; /* microseconds */
  unsigned long DataSize;
  unsigned long ExtraDataIndex;
  unsigned char Data[PASSTHRU_MSG_DATA_SIZE];
} PASSTHRU_MSG;

/* A parameter id from the configuration list below, paired with its value. */
typedef struct {
  unsigned long Parameter;
  unsigned long Value;
} SCONFIG;

/* NumOfParams entries of SCONFIG, starting at ConfigPtr. */
typedef struct {
  unsigned long NumOfParams;
  SCONFIG *ConfigPtr;
} SCONFIG_LIST;

/* A counted byte buffer: NumOfBytes bytes at BytePtr. */
typedef struct {
  unsigned long NumOfBytes;
  unsigned char *BytePtr;
} SBYTE_ARRAY;

#ifdef __cplusplus
/* Holds because 4128 is a multiple of both 4 and 8, so neither build has tail padding. It fails at
   compile time if a packing setting or an ABI changes the layout that callers index by. */
static_assert(sizeof(PASSTHRU_MSG) == 6 * sizeof(unsigned long) + PASSTHRU_MSG_DATA_SIZE,
              "PASSTHRU_MSG must be six unsigned longs and the data, without padding");
#else
_Static_assert(sizeof(PASSTHRU_MSG) == 6 * sizeof(unsigned long) + PASSTHRU_MSG_DATA_SIZE,
               "PASSTHRU_MSG must be six unsigned longs and the data, without padding");
#endif

/* ---- Protocol ids ---- */

#define J1850VPW 0x01
/* Plain protocol ids run from 0x01 to 0x0A. PassThruConnect accepts only ids that
   J2534Channel_ProtocolInfo maps to a VCI channel. */
#define J1850PWM 0x02
#define ISO9141 0x03
#define ISO14230 0x04
#define CAN 0x05
#define ISO15765 0x06
#define SCI_A_ENGINE 0x07
#define SCI_A_TRANS 0x08
#define SCI_B_ENGINE 0x09
#define SCI_B_TRANS 0x0A

/* The _PS ids start at 0x8000. The three ids at the end of this list are in the 0x10000 range, so
   they need more than 16 bits. */
#define J1850VPW_PS 0x8000
#define J1850PWM_PS 0x8001
#define ISO9141_PS 0x8002
#define ISO14230_PS 0x8003
#define CAN_PS 0x8004
#define ISO15765_PS 0x8005
#define J2610_PS 0x8006
#define SW_ISO15765_PS 0x8007
#define SW_CAN_PS 0x8008
#define GM_UART_PS 0x8009
#define UART_ECHO_BYTE_PS 0x800A
#define HONDA_DIAGH_PS 0x800B
#define J1939_PS 0x800C
#define J1708_PS 0x800D
#define TP2_0_PS 0x800E
#define FT_CAN_PS 0x800F
#define FT_ISO15765_PS 0x8010
#define FD_CAN_PS 0x8011
#define FD_ISO15765_PS 0x8012
#define ETHERNET_NDIS 0x8013
#define ISO15765_FD_PS 0x1000C
#define CAN_FD_PS 0x1000D
#define ETHERNET 0x1000E

/* ---- Flags of PassThruConnect ---- */

#define CAN_29BIT_ID 0x00000100
#define ISO9141_NO_CHECKSUM 0x00000200
#define CAN_ID_BOTH 0x00000800
#define ISO9141_K_LINE_ONLY 0x00001000

/* ---- RxStatus bits ---- */

#define TX_MSG_TYPE 0x00000001
#define START_OF_MESSAGE 0x00000002
#define RX_BREAK 0x00000004
#define TX_INDICATION 0x00000008
/* TX_DONE and ISO15765_EXT_ADDR are second names for the same bit values, not separate bits. */
#define TX_DONE TX_INDICATION
#define ISO15765_PADDING_ERROR 0x00000010
#define ISO15765_ADDR_TYPE 0x00000080
#define ISO15765_EXT_ADDR ISO15765_ADDR_TYPE
/* CAN_29BIT_ID (0x100) as above */

/* ---- TxFlags bits ---- */

#define ISO15765_FRAME_PAD 0x00000040
/* ISO15765_ADDR_TYPE (0x80) and CAN_29BIT_ID (0x100) as above */
#define WAIT_P3_MIN_ONLY 0x00000200
/* TxFlags bits go on a message being sent. PassThruWriteMsgs requires every message in a batch
   that has flags to carry the same flags value. */
#define SW_CAN_HV_TX 0x00000400
#define SCI_MODE 0x00400000
#define SCI_TX_VOLTAGE 0x00800000

/* ---- Filter types ---- */

#define PASS_FILTER 0x00000001
#define BLOCK_FILTER 0x00000002
#define FLOW_CONTROL_FILTER 0x00000003

/* ---- Programming voltage ---- */

#define SHORT_TO_GROUND 0xFFFFFFFE
#define VOLTAGE_OFF 0xFFFFFFFF

/* ---- Ioctl ids ---- */

#define GET_CONFIG 0x01
#define SET_CONFIG 0x02
#define READ_VBATT 0x03
#define FIVE_BAUD_INIT 0x04
#define FAST_INIT 0x05
#define CLEAR_TX_BUFFER 0x07
#define CLEAR_RX_BUFFER 0x08
#define CLEAR_PERIODIC_MSGS 0x09
#define CLEAR_MSG_FILTERS 0x0A
#define CLEAR_FUNCT_MSG_LOOKUP_TABLE 0x0B
#define ADD_TO_FUNCT_MSG_LOOKUP_TABLE 0x0C
#define DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE 0x0D
#define READ_PROG_VOLTAGE 0x0E

/* ---- Configuration parameter ids (GET_CONFIG / SET_CONFIG) ---- */

#define DATA_RATE 0x01
#define LOOPBACK 0x03
#define NODE_ADDRESS 0x04
#define NETWORK_LINE 0x05
#define P1_MIN 0x06
#define P1_MAX 0x07
#define P2_MIN 0x08
#define P2_MAX 0x09
#define P3_MIN 0x0A
#define P3_MAX 0x0B
#define P4_MIN 0x0C
#define P4_MAX 0x0D
#define W1 0x0E
#define W2 0x0F
#define W3 0x10
#define W4 0x11
#define W5 0x12
#define TIDLE 0x13
#define TINIL 0x14
#define TWUP 0x15
#define PARITY 0x16
#define BIT_SAMPLE_POINT 0x17
#define SYNC_JUMP_WIDTH 0x18
#define W0 0x19
#define T1_MAX 0x1A
#define T2_MAX 0x1B
#define T4_MAX 0x1C
#define T5_MAX 0x1D
#define ISO15765_BS 0x1E
#define ISO15765_STMIN 0x1F
#define DATA_BITS 0x20
#define FIVE_BAUD_MOD 0x21
#define BS_TX 0x22
#define STMIN_TX 0x23
#define T3_MAX 0x24
#define ISO15765_WFT_MAX 0x25
#define N_BR_MIN 0x2A
#define ISO15765_PAD_VALUE 0x2B
#define CAN_MIXED_FORMAT 0x8000
#define J1962_PINS 0x8001
#define FD_CAN_DATA_PHASE_RATE 0x805C
#define FD_ISO15765_TX_DATA_LENGTH 0x805D
#define HS_CAN_TERMINATION 0x805E
#define GM_RDS_FD_CAN_DATA_PHASE_RATE 0x10010
#define GM_RDS_FD_ISO15765_TX_DATA_LENGTH 0x10011
#define GM_RDS_HS_CAN_TERMINATION 0x10012
#define GM_RDS_UNKOWN 0x10013

/* ---- Status codes ---- */

#define STATUS_NOERROR 0x00
#define ERR_NOT_SUPPORTED 0x01
#define ERR_INVALID_CHANNEL_ID 0x02
#define ERR_INVALID_PROTOCOL_ID 0x03
#define ERR_NULL_PARAMETER 0x04
#define ERR_INVALID_IOCTL_VALUE 0x05
#define ERR_INVALID_FLAGS 0x06
#define ERR_FAILED 0x07
#define ERR_DEVICE_NOT_CONNECTED 0x08
#define ERR_TIMEOUT 0x09
#define ERR_INVALID_MSG 0x0A
#define ERR_INVALID_TIME_INTERVAL 0x0B
#define ERR_EXCEEDED_LIMIT 0x0C
#define ERR_INVALID_MSG_ID 0x0D
#define ERR_DEVICE_IN_USE 0x0E
#define ERR_INVALID_IOCTL_ID 0x0F
#define ERR_BUFFER_EMPTY 0x10
#define ERR_BUFFER_FULL 0x11
#define ERR_BUFFER_OVERFLOW 0x12
#define ERR_PIN_INVALID 0x13
#define ERR_CHANNEL_IN_USE 0x14
#define ERR_MSG_PROTOCOL_ID 0x15
#define ERR_INVALID_FILTER_ID 0x16
#define ERR_NO_FLOW_CONTROL 0x17
#define ERR_NOT_UNIQUE 0x18
#define ERR_INVALID_BAUDRATE 0x19
#define ERR_INVALID_DEVICE_ID 0x1A
#define ERR_INVALID_IOCTL_PARAM_ID 0x1E

/* The driver's own codes: kept as the last error behind a returned ERR_FAILED, naming
 * the VCI operation that failed; PassThruGetLastError describes them. */
#define PELKO_ERR_OPEN_MVCI 2022
/* These are recorded as the last error only; no function returns them. */
#define PELKO_ERR_READ_MVCI 2023
#define PELKO_ERR_OPEN_UDS_SOCKET 2024
#define PELKO_ERR_READ_MVCI_INFO 2025
#define PELKO_ERR_MVCI_INFO 2026
#define PELKO_ERR_CONTROL_MVCI 2027
#define PELKO_ERR_WRITE_MVCI 2028

/* ---- The exported functions ---- */

PELKO_J2534_API long PassThruOpen(void *pName, unsigned long *pDeviceID);
/* Closing the device also closes the trace and drops the device manager, so a later PassThruOpen
   starts over. */
PELKO_J2534_API long PassThruClose(unsigned long DeviceID);
PELKO_J2534_API long PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                                     unsigned long BaudRate, unsigned long *pChannelID);
PELKO_J2534_API long PassThruDisconnect(unsigned long ChannelID);
/* On any failure before the read, *pNumMsgs is set to 0 if the pointer is given. An empty queue
   returns ERR_BUFFER_EMPTY. */
PELKO_J2534_API long PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                                      unsigned long Timeout);
/* Every message must have the channel's protocol id. Messages with flags must all have the same
   TxFlags; otherwise nothing is sent and *pNumMsgs comes back 0. */
PELKO_J2534_API long PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                                       unsigned long Timeout);
PELKO_J2534_API long PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pMsgID,
                                              unsigned long TimeInterval);
PELKO_J2534_API long PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID);
PELKO_J2534_API long PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType,
                                            PASSTHRU_MSG *pMaskMsg, PASSTHRU_MSG *pPatternMsg,
                                            PASSTHRU_MSG *pFlowControlMsg, unsigned long *pFilterID);
PELKO_J2534_API long PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID);
PELKO_J2534_API long PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber,
                                                   unsigned long Voltage);
PELKO_J2534_API long PassThruReadVersion(unsigned long DeviceID, char *pFirmwareVersion, char *pDllVersion,
                                         char *pApiVersion);
PELKO_J2534_API long PassThruGetLastError(char *pErrorDescription);
/* For READ_VBATT the ChannelID may name no channel, but it must not be 0. */
PELKO_J2534_API long PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void *pInput, void *pOutput);
/* Only counted and traced; it always returns STATUS_NOERROR. */
PELKO_J2534_API long PassThruReset(void);

/* Pointer types for clients that load the driver by path (dlopen + dlsym). */
typedef long (*PTOPEN)(void *, unsigned long *);
/* Each type matches the prototype of the same name above, for use with the address dlsym returns. */
typedef long (*PTCLOSE)(unsigned long);
typedef long (*PTCONNECT)(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long *);
typedef long (*PTDISCONNECT)(unsigned long);
typedef long (*PTREADMSGS)(unsigned long, PASSTHRU_MSG *, unsigned long *, unsigned long);
typedef long (*PTWRITEMSGS)(unsigned long, PASSTHRU_MSG *, unsigned long *, unsigned long);
typedef long (*PTSTARTPERIODICMSG)(unsigned long, PASSTHRU_MSG *, unsigned long *, unsigned long);
typedef long (*PTSTOPPERIODICMSG)(unsigned long, unsigned long);
typedef long (*PTSTARTMSGFILTER)(unsigned long, unsigned long, PASSTHRU_MSG *, PASSTHRU_MSG *, PASSTHRU_MSG *,
                                 unsigned long *);
typedef long (*PTSTOPMSGFILTER)(unsigned long, unsigned long);
typedef long (*PTSETPROGRAMMINGVOLTAGE)(unsigned long, unsigned long, unsigned long);
typedef long (*PTREADVERSION)(unsigned long, char *, char *, char *);
typedef long (*PTGETLASTERROR)(char *);
typedef long (*PTIOCTL)(unsigned long, unsigned long, void *, void *);
typedef long (*PTRESET)(void);

#ifdef __cplusplus
}
#endif

#endif /* PELKO_J2534_H */
