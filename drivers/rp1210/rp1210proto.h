// The RP1210 connect string ("J1939:Baud=250") and the protocols a client can connect.
#pragma once

#include <cstdint>

#define RP1210PROTO_NAME_SIZE 64  // longer names are cut, and then match no protocol
#define RP1210PROTO_DEFAULT_BAUD 250000u

// What RP1210_ParseProtocol reads from a connect string. Only name and baud are used to
// connect; the other values are traced.
struct RP1210ConnectOpts {
  char name[RP1210PROTO_NAME_SIZE];
  uint32_t baud;
  uint32_t sampleLocation;
  uint32_t propSeg;
  uint32_t phaseSeg1;
  uint32_t phaseSeg2;
  uint32_t tseg1;
  uint32_t tseg2;
  uint32_t sjw;
  uint32_t idSize;
};

// One protocol a client can connect: the channel it opens on the VCI.
struct RP1210Proto {
  const char *name;
  uint32_t protocolId;  // J2534 ProtocolID of the channel
  uint8_t vciChannel;
  uint8_t vciProtocol;
  uint32_t defaultBaud;
  bool takesOptions;  // the J1850 names read nothing after the ':'
  bool baudInKbit;    // "Baud=500" means 500 kbit/s on the CAN buses
};

// Fills opts from text. The name is the text before the first ':' (all of it without
// one). "Baud=" values up to 1000 are kbit/s on CAN, J1939 and ISO15765; a value of 0,
// a value that is not a number ("Auto") or one that does not fit 32 bits keeps the
// protocol's default. A null text gives an empty name.
void RP1210_ParseProtocol(const char *text, RP1210ConnectOpts *opts);

// The protocol of that exact name, or null.
const RP1210Proto *RP1210Proto_Find(const char *name);
