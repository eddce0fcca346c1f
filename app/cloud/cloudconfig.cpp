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
std::atomic<int> g_apiTimeout{kApiTimeoutMs};
std::atomic<int> g_transferTimeout{kTransferTimeoutMs};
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
  return withoutTrailingSlash(env.isEmpty() ? QStringLiteral(PELKO_CLOUD_GATEWAY) : env);
}

QUrl apiUrl(const QString &path) { return QUrl(gatewayBase() + QStringLiteral("/qorvinkelsvc/") + path); }

QString storageBase() { return withoutTrailingSlash(QStringLiteral(PELKO_CLOUD_STORAGE)); }

int apiTimeoutMs() { return g_apiTimeout.load(); }
int transferTimeoutMs() { return g_transferTimeout.load(); }
void setApiTimeoutMs(int ms) { g_apiTimeout = ms > 0 ? ms : kApiTimeoutMs; }
void setTransferTimeoutMs(int ms) { g_transferTimeout = ms > 0 ? ms : kTransferTimeoutMs; }

Limits limits() { return g_limits; }
void setLimits(const Limits &l) { g_limits = l; }

}  // namespace CloudConfig
