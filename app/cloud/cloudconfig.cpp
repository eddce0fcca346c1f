/*
 * Holds the cloud addresses and the time and size limits that every request uses. The addresses
 * come from build macros, and an environment variable can override the gateway. The time-outs and
 * the floor rate are atomics, so tests may change them while requests read them. Limits is a plain
 * global that is copied out whole on each read.
 */
#include "cloud/cloudconfig.h"

#include <atomic>

#ifndef PELKO_CLOUD_GATEWAY
#error "PELKO_CLOUD_GATEWAY must be set by the build"
#endif
#ifndef PELKO_CLOUD_STORAGE
#error "PELKO_CLOUD_STORAGE must be set by the build"
#endif

namespace {

const int kApiTimeoutMs = 30000;
const int kTransferTimeoutMs = 120000;
// 256 kbit/s: a slow mobile link still fetches a package of 100 MB within an hour.
const qint64 kFloorRate = 32 * 1024;
std::atomic<int> g_apiTimeout{kApiTimeoutMs};
std::atomic<int> g_transferTimeout{kTransferTimeoutMs};
std::atomic<qint64> g_floorRate{kFloorRate};
// Set by tests before any transfer; a worker takes a copy when it starts.
CloudConfig::Limits g_limits;

QString withoutTrailingSlash(QString s) {
  while (s.endsWith(QLatin1Char('/'))) s.chop(1);
  return s;
}

}  // namespace

namespace CloudConfig {

QString gatewayBase() {
  QString env = qEnvironmentVariable("PELKO_CLOUD_URL").trimmed();
  // A variable that holds only spaces counts as unset once trimmed.
  return withoutTrailingSlash(env.isEmpty() ? QStringLiteral(PELKO_CLOUD_GATEWAY) : env);
}

QUrl apiUrl(const QString &path) { return QUrl(gatewayBase() + QStringLiteral("/qorvinkelsvc/") + path); }

QString storageBase() { return withoutTrailingSlash(QStringLiteral(PELKO_CLOUD_STORAGE)); }

int apiTimeoutMs() { return g_apiTimeout.load(); }
int transferTimeoutMs() { return g_transferTimeout.load(); }
// Any value of 0 or less restores the default instead of turning the time-out off.
void setApiTimeoutMs(int ms) { g_apiTimeout = ms > 0 ? ms : kApiTimeoutMs; }
void setTransferTimeoutMs(int ms) { g_transferTimeout = ms > 0 ? ms : kTransferTimeoutMs; }
qint64 floorRate() { return g_floorRate.load(); }
void setFloorRate(qint64 bytesPerSecond) { g_floorRate = bytesPerSecond > 0 ? bytesPerSecond : kFloorRate; }

qint64 transferDeadlineMs(qint64 bytes) {
  const qint64 rate = floorRate();
  // The size is split into whole seconds and a remainder so the multiplication by 1000 stays small
  // for large sizes. Negative sizes count as 0. At the default 32768 B/s, 104857600 bytes is 3200
  // s, so the deadline is 120000 + 3200000 = 3320000 ms.
  return transferTimeoutMs() + (qMax<qint64>(0, bytes) / rate) * 1000 + (qMax<qint64>(0, bytes) % rate) * 1000 / rate;
}

Limits limits() { return g_limits; }
void setLimits(const Limits &l) { g_limits = l; }

}  // namespace CloudConfig
