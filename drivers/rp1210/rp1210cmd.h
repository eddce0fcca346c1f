// RP1210_SendCommand's commands where they are translation: the filters a command
// stands for, the J1939 address claim, the connection speed text and the size each
// command's buffer must have.
#pragma once

#include <cstdint>

#include "j2534.h"

// Command numbers, with the RP1210 standard's names.
enum {
  RP1210_Reset_Device = 0,
  RP1210_Set_All_Filters_States_to_Pass = 3,
  RP1210_Set_Message_Filtering_For_J1939 = 4,
  RP1210_Set_Message_Filtering_For_CAN = 5,
  RP1210_Set_Message_Filtering_For_J1708 = 7,
  RP1210_Set_Message_Filtering_For_J1850 = 8,
  RP1210_Set_Message_Filtering_For_ISO15765 = 9,
  RP1210_Set_J1708_Mode = 15,
  RP1210_Echo_Transmitted_Messages = 16,
  RP1210_Set_All_Filters_States_to_Discard = 17,
  RP1210_Set_Message_Receive = 18,
  RP1210_Protect_J1939_Address = 19,
  RP1210_Set_Broadcast_For_J1708 = 20,
  RP1210_Set_J1708_Filter_Type = 24,
  RP1210_Release_J1939_Address = 31,
  RP1210_Set_ISO15765_Flow_Control = 34,
  RP1210_Clear_ISO15765_Flow_Control = 35,
  RP1210_Get_Protocol_Connection_Speed = 45,
};

#define RP1210CMD_FILTER_BYTES 12  // what a channel's filter record holds per field

// A filter as a command describes it, for the channel's filter lists.
struct RP1210Filter {
  uint32_t type;  // PASS_FILTER or FLOW_CONTROL_FILTER
  uint32_t size;  // bytes used in mask, pattern and flowControl
  uint8_t mask[RP1210CMD_FILTER_BYTES];
  uint8_t pattern[RP1210CMD_FILTER_BYTES];
  uint8_t flowControl[RP1210CMD_FILTER_BYTES];  // zeros unless type is FLOW_CONTROL_FILTER
  uint32_t extendedId;                           // 1 for 29-bit ids
};

// Bytes the command reads from the client's buffer (0 for commands that read none,
// and for command 45, which writes).
long RP1210Cmd_MinSize(long command);

// RP1210_ERR_INVALID_COMMAND when the buffer cannot hold what the command reads: a
// negative size, a nonzero size with a null buffer, or fewer bytes than
// RP1210Cmd_MinSize. Else 0.
long RP1210Cmd_CheckSize(long command, const unsigned char *buf, long size);

// Command 3: one pass filter with zero mask and pattern, 4 bytes with 29-bit ids on
// CAN, ISO15765 and J1939 channels, else 3 bytes.
void RP1210Cmd_AllPassFilter(unsigned long protocolId, RP1210Filter *f);

// Commands 4, 5, 9 and 34 decode their buffer into f: 0, or RP1210_ERR_INVALID_COMMAND
// when the buffer is too short.
long RP1210Cmd_J1939Filter(const unsigned char *buf, long size, RP1210Filter *f);
long RP1210Cmd_CanFilter(const unsigned char *buf, long size, RP1210Filter *f);
long RP1210Cmd_Iso15765Filter(const unsigned char *buf, long size, RP1210Filter *f);
long RP1210Cmd_Iso15765FlowControl(const unsigned char *buf, long size, RP1210Filter *f);

// Command 19 (address, then the 8-byte NAME): the address, the pass filter for PDU1
// messages to it and the address claim to send on a channel of protocolId (to the
// global address 0xFF, with the destination byte of the J1939 send layout).
// 0, or RP1210_ERR_INVALID_COMMAND when the buffer is too short.
long RP1210Cmd_ProtectAddress(unsigned long protocolId, const unsigned char *buf, long size, uint8_t *address,
                              RP1210Filter *f, PASSTHRU_MSG *claim);

// Command 45: the channel's speed as text ("9600" on J1708, else its baud in bit/s)
// with its terminating zero. 0, or RP1210_ERR_INVALID_COMMAND when out is null or
// size is too small for the text.
long RP1210Cmd_SpeedText(unsigned long protocolId, unsigned long baud, char *out, long size);
