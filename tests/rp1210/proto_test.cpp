/*
 * Checks RP1210_ParseProtocol and RP1210Proto_Find. The parser splits a connect string of the form
 * name:key=value,... into RP1210ConnectOpts. It copies the name before the colon and reads only
 * exact, whole, case-sensitive keys; a value it cannot use leaves the default in place. Find looks
 * a bare name up in a fixed table by exact match.
 */
#include <gtest/gtest.h>

#include <string>

#include "j2534.h"
#include "rp1210/rp1210proto.h"

namespace {

// The default baud is 250000, or 9600 for J1708; 0, Auto, an empty value or one beyond 32 bits
// keeps it. Values from 1 to 1000 are kbit/s, so 250 becomes 250000, except on J1708. Above 1000
// the value is bit/s, so 1001 stays 1001. The J1850 names, KWP and an empty name read no options
// in these rows.
TEST(RP1210Proto, ConnectStrings) {
  struct {
    const char *text;
    const char *name;
    uint32_t baud;
  } cases[] = {
      {"J1939", "J1939", 250000},
      {"J1939:Baud=500000", "J1939", 500000},
      {"J1939:Baud=0", "J1939", 250000},
      {"J1939:Baud=250", "J1939", 250000},  // kbit/s, as RP1210 clients write it
      {"J1939:Baud=Auto", "J1939", 250000},
      {"CAN:Baud=500", "CAN", 500000},
      {"CAN:Baud=1000", "CAN", 1000000},
      {"CAN:Baud=1001", "CAN", 1001},  // above 1000 it is bit/s
      {"CAN:Baud=125000", "CAN", 125000},
      {"CAN:Baud=500,Channel=2", "CAN", 500000},
      {"CAN:Channel=2,Baud=500", "CAN", 500000},
      {"CAN:", "CAN", 250000},
      {"CAN:baud=500", "CAN", 250000},    // keys are matched exactly
      {"CAN:XBaud=500", "CAN", 250000},   // ... and as whole keys
      {"CAN:Baud=", "CAN", 250000},
      {"CAN:Baud=4294967296", "CAN", 250000},  // does not fit 32 bits
      {"CAN:Baud=4294967295", "CAN", 4294967295u},
      {"ISO15765:Baud=500", "ISO15765", 500000},
      {"ISO15765:Baud=Auto", "ISO15765", 250000},
      {"J1708", "J1708", 9600},
      {"J1708:Baud=Auto", "J1708", 9600},
      {"J1708:Baud=19200", "J1708", 19200},
      {"J1708:Baud=250", "J1708", 250},  // no kbit/s on J1708
      {"J1850_104K:Baud=500000", "J1850_104K", 250000},  // J1850 names read no options
      {"J1850_416K", "J1850_416K", 250000},
      {"KWP:Baud=500", "KWP", 250000},
      {"", "", 250000},
      {":Baud=500", "", 250000},
  };
  for (const auto &c : cases) {
    RP1210ConnectOpts o;
    // The 0x5A fill shows every parse sets the name, baud, sampleLocation and idSize.
    memset(&o, 0x5A, sizeof o);
    RP1210_ParseProtocol(c.text, &o);
    EXPECT_STREQ(o.name, c.name) << c.text;
    EXPECT_EQ(o.baud, c.baud) << c.text;
    EXPECT_EQ(o.sampleLocation, 0u) << c.text;
    EXPECT_EQ(o.idSize, 0u) << c.text;
  }
}

// Timing values are stored as written, and the baud default is unchanged when Baud is absent.
TEST(RP1210Proto, BitTimingOptionsAreRead) {
  RP1210ConnectOpts o;
  RP1210_ParseProtocol("CAN:SampleLocation=80", &o);
  EXPECT_EQ(o.sampleLocation, 80u);
  EXPECT_EQ(o.baud, 250000u);

  RP1210_ParseProtocol(
      "CAN:Baud=500,SampleLocation=75,PROP_SEG=1,PHASE_SEG1=2,PHASE_SEG2=3,TSEG1=4,TSEG2=5,SJW=6,IDSize=29", &o);
  EXPECT_EQ(o.baud, 500000u);
  EXPECT_EQ(o.sampleLocation, 75u);
  EXPECT_EQ(o.propSeg, 1u);
  EXPECT_EQ(o.phaseSeg1, 2u);
  EXPECT_EQ(o.phaseSeg2, 3u);
  EXPECT_EQ(o.tseg1, 4u);
  EXPECT_EQ(o.tseg2, 5u);
  EXPECT_EQ(o.sjw, 6u);
  EXPECT_EQ(o.idSize, 29u);

  // The J1850 names stop at the name.
  RP1210_ParseProtocol("J1850_104K:SampleLocation=80", &o);
  EXPECT_EQ(o.sampleLocation, 0u);
}

// A null text gives an empty name and the default baud. An overlong name is cut to
// RP1210PROTO_NAME_SIZE - 1 characters and is not found. 10000 empty options are skipped before
// Baud is still read.
TEST(RP1210Proto, NullAndOverlongTexts) {
  RP1210ConnectOpts o;
  RP1210_ParseProtocol(nullptr, &o);
  EXPECT_STREQ(o.name, "");
  EXPECT_EQ(o.baud, 250000u);

  std::string longName(300, 'C');
  RP1210_ParseProtocol((longName + ":Baud=500").c_str(), &o);
  EXPECT_EQ(strlen(o.name), RP1210PROTO_NAME_SIZE - 1u);
  EXPECT_EQ(RP1210Proto_Find(o.name), nullptr);

  std::string longTail = "CAN:" + std::string(10000, ',') + "Baud=500";
  RP1210_ParseProtocol(longTail.c_str(), &o);
  EXPECT_EQ(o.baud, 500000u);
}

// Each table row gives a protocol id and two numbers, vciChannel and vciProtocol, checked as
// shown. Find rejects other case, a trailing space, a prefix, a longer name, an empty name, a full
// connect string and null.
TEST(RP1210Proto, TableOfProtocols) {
  struct {
    const char *name;
    uint32_t protocolId;
    uint8_t vciChannel, vciProtocol;
  } rows[] = {
      {"CAN", 5, 99, 14},         {"J1939", 0x800C, 30, 19},     {"J1708", 0x800D, 31, 20},
      {"J1850_104K", 1, 23, 15},  {"J1850_416K", 2, 24, 16},     {"ISO15765", 6, 100, 3},
  };
  for (const auto &r : rows) {
    const RP1210Proto *p = RP1210Proto_Find(r.name);
    ASSERT_NE(p, nullptr) << r.name;
    EXPECT_EQ(p->protocolId, r.protocolId) << r.name;
    EXPECT_EQ(p->vciChannel, r.vciChannel) << r.name;
    EXPECT_EQ(p->vciProtocol, r.vciProtocol) << r.name;
  }
  for (const char *name : {"KWP", "can", "J1939 ", "J1850", "ISO15765_PS", "", "J1939:Baud=250"})
    EXPECT_EQ(RP1210Proto_Find(name), nullptr) << name;
  EXPECT_EQ(RP1210Proto_Find(nullptr), nullptr);
}

}  // namespace
