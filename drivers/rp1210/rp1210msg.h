// RP1210 message layouts: the bytes a client reads and sends, per protocol, and the
// PASSTHRU_MSG of the channel engine they stand for.
#pragma once

#include "j2534.h"

// Lays out a received (or echoed) message of a channel of protocolId into out.
// The layout starts with the message's Timestamp (low 32 bits, most significant byte
// first) and, when echo is nonzero, one byte: 1 for a message this client sent
// (RxStatus TX_MSG_TYPE), 0 for a received one.
// Returns the length written; -RP1210_ERR_MESSAGE_TOO_LONG when out is null, outSize is
// not positive or the layout does not fit; 0 when the message has no layout (a protocol
// without one, or data too short for its protocol's layout): such a message is dropped.
long RP1210Msg_ToApi(unsigned long protocolId, const PASSTHRU_MSG *msg, int echo, unsigned char *out,
                     long outSize);

// Builds the message that a client's send bytes stand for on a channel of protocolId.
// j1708Converted appends the J1708 checksum. Returns 0, RP1210_ERR_MESSAGE_TOO_LONG when
// the message does not fit a PASSTHRU_MSG, or RP1210_ERR_MESSAGE_NOT_SENT when there is
// nothing to send (null or empty), the bytes are too few for the protocol's layout, the
// type byte is unknown or the protocol has no layout.
long RP1210Msg_FromApi(unsigned long protocolId, const unsigned char *in, long size, int j1708Converted,
                       PASSTHRU_MSG *out);

// The J1708 checksum of data: the two's complement of its 8-bit sum.
unsigned char RP1210Msg_J1708Checksum(const unsigned char *data, unsigned long size);
