// RP1210 clients on the J2534 device manager and channel engine: what the exported
// functions do once their trace frame is written. A client id (0-127) stands for the
// ChannelID of a channel of the first device; J1939 clients after the first ride on the
// first one's VCI channel (each gets a copy of every frame, sends through that channel,
// and the VCI channel closes with the last of them).
//
// Every function is safe to call from any thread; connects and disconnects run one at a
// time. Results are RP1210 codes (rp1210err.h).
#pragma once

// Finds and opens the VCI (discovery when no open device exists) and connects the protocol
// of the connect string. The client id, or a code of 128 and up. The caller has read the
// ini (RP1210_LoadIni) first.
long RP1210Client_Connect(const char *protocol);

// 0; RP1210_ERR_DLL_NOT_INITIALIZED without an open device; RP1210_ERR_INVALID_CLIENT_ID
// for an id that names no client. A known id is freed even when its device is gone.
long RP1210Client_Disconnect(long clientId);

// One message laid out for the client into buf: its length, 0 when none waits (not
// blocking), or a negative code. A blocking read waits until a message comes or the
// client's channel dies (disconnect, link loss): then -RP1210_ERR_CLIENT_DISCONNECTED.
// A message that does not fit buf (-RP1210_ERR_MESSAGE_TOO_LONG) and a reported overflow
// (-RP1210_ERR_RX_QUEUE_FULL) lose nothing: the next read returns the message.
long RP1210Client_Read(long clientId, unsigned char *buf, long size, int block);

// Sends the client's message bytes: 0 or a code.
long RP1210Client_Send(long clientId, const unsigned char *msg, long size);

// Runs an RP1210 command on the client's channel: 0 or a code.
long RP1210Client_Command(long clientId, long command, unsigned char *buf, long size);

// Forgets every client id and what its reads kept (a fresh process, for tests).
void RP1210Client_Reset(void);
