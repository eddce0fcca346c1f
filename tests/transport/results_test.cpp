// The named result sets of the transport core: in each, success is 0 and every failure has a
// negative value of its own, so that a caller can never take a failure for success nor one
// failure for another. (Values callers know as positive - the option setters' 1, the byte
// counts of sends - stay outside these lists.) Checked when this file compiles.
#include <gtest/gtest.h>

#include <initializer_list>

#include "transport/port/mischooks.h"
#include "transport/port/portbus.h"
#include "transport/port/portloop.h"
#include "transport/port/uvcall.h"
#include "transport/service/drv211.h"
#include "transport/service/reqwait.h"
#include "transport/stack/comsys.h"
#include "transport/stack/icap.h"
#include "transport/stack/km4410t.h"
#include "transport/stack/pelkoframe.h"
#include "transport/stack/raw.h"
#include "transport/stack/xsock.h"

namespace {

// Success 0, every failure below it and unlike every other.
constexpr bool Sound(int ok, std::initializer_list<int> failures) {
  if (ok != 0) return false;
  for (const int *a = failures.begin(); a != failures.end(); ++a) {
    if (*a >= 0) return false;
    for (const int *b = a + 1; b != failures.end(); ++b)
      if (*a == *b) return false;
  }
  return true;
}

static_assert(Sound(KM4410T_OK, {KM4410T_NOT_SENT, KM4410T_IGNORED, KM4410T_CONNECT_FAILED}), "KM4410T");
static_assert(Sound(ICAP_OK, {ICAP_ERR_TOO_LONG, ICAP_ERR_LINK, ICAP_ERR_TIMEOUT, ICAP_ERR_REFUSED,
                              ICAP_ERR_NO_STATE, ICAP_NOT_SENT}),
              "ICAP");
static_assert(Sound(XSOCK_OK, {XSOCK_ERR_INVALID, XSOCK_ERR_CONNECT, XSOCK_ERR_STATE, XSOCK_ERR_NO_SOCKET,
                               XSOCK_NOT_SENT}),
              "XSOCK");
static_assert(Sound(PELKO_OK, {PELKO_ERR_TOO_LONG, PELKO_ERR_NO_STATE, PELKO_NOT_SENT}), "PELKO");
static_assert(Sound(RAW_OK, {RAW_ERR_NO_STATE, RAW_NOT_SENT}), "RAW");
static_assert(Sound(COMSYS_OK, {COMSYS_ERR_NOT_STARTED, COMSYS_DROPPED}), "COMSYS");
static_assert(Sound(MISCHOOKS_OK, {MISCHOOKS_NO_HOOK, MISCHOOKS_NO_TABLE}), "MISCHOOKS");
static_assert(Sound(PORTBUS_OK, {PORTBUS_BAD_ARGS, PORTBUS_NOT_FOUND, PORTBUS_DRIVER_EXISTS, PORTBUS_REGISTER_FAILED}),
              "PORTBUS");
// PortLoop_Call also passes on the call queue's "not running".
static_assert(Sound(PORTLOOP_OK, {PORTLOOP_NO_LOOP, PORTLOOP_START_FAILED, UVCALL_NOT_RUNNING}), "PORTLOOP");
static_assert(Sound(DRV211_OK, {DRV211_ERR_TOO_LONG, DRV211_ERR_SEND, DRV211_ERR_HOOK_TAKEN, DRV211_ERR_NO_DRIVER}),
              "DRV211");
static_assert(Sound(REQWAIT_OK, {REQWAIT_ERR_TIMEOUT, REQWAIT_ERR_NO_REQUEST}), "REQWAIT");

// A send's result is a count or a failure: an empty packet that went out is not "not sent".
TEST(ResultCodes, ASendThatFailedIsNeverACount) {
  EXPECT_LT(ICAP_NOT_SENT, 0);
  EXPECT_LT(KM4410T_NOT_SENT, 0);
  EXPECT_LT(XSOCK_NOT_SENT, 0);
  EXPECT_LT(PELKO_NOT_SENT, 0);
  EXPECT_LT(RAW_NOT_SENT, 0);
}

}  // namespace
