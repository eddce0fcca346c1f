/*
 * Asks the configured geo-IP services for the PC's nation, one GET at a time. start() loads the
 * endpoints and calls askNext(), which sends the request for m_index and arms the single-shot
 * timer. onReplyFinished() then either emits finished with the nation or moves m_index on and asks
 * again. m_index also serves as the running flag: it is -1 between lookups and 0 to 2 while one
 * runs. The timer's abort makes the reply finish with an error, so a timeout takes the same path
 * as a failed request, and the per-service limit is process-wide, kept in an atomic.
 */
#include "shell/geoiplookup.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <atomic>

#include "cloud/cloudrequest.h"
#include "core/log.h"

namespace {

// Public services whose paths and reply forms fit the three places.
const char *const kDefaultEndpoints[3] = {"http://ip-api.com", "https://api.country.is", "https://ipapi.co"};
// The path at index i goes with base address i, and nationFromReply uses the same index to choose
// the reply form, so the three lists must stay in the same order.
const char *const kPaths[3] = {"/json/?fields=country", "/", "/country/"};

std::atomic<int> g_timeoutMs{GeoIpLookup::kDefaultTimeoutMs};
// A body over a few kilobytes is no answer of these services.
const qint64 kReplyCap = 4096;

}  // namespace

GeoIpLookup::GeoIpLookup(QObject *parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_timer(new QTimer(this)) {
  m_timer->setSingleShot(true);
  connect(m_timer, &QTimer::timeout, this, [this] {
    // The reply ends as aborted and the next service is asked.
    if (m_reply) m_reply->abort();
  });
}

// The reply is disconnected first so that the abort's finished signal does not reach
// onReplyFinished during destruction; it is then deleted at once rather than through deleteLater.
GeoIpLookup::~GeoIpLookup() {
  if (m_reply) {
    m_reply->disconnect(this);
    m_reply->abort();
    delete m_reply.data();
  }
}

QStringList GeoIpLookup::endpoints() {
  QStringList list;
  const QByteArray env = qgetenv("PELKO_GEOIP_URLS");
  if (!env.trimmed().isEmpty())
    list = QString::fromUtf8(env).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  // A list of any other length falls back to the built-ins, and so does an unset or blank
  // variable; only a non-empty wrong list is logged. Example: two addresses are logged and
  // replaced by the three defaults.
  if (list.size() != 3) {
    if (!list.isEmpty())
      Log::instance().writeLog(
          QStringLiteral("PELKO_GEOIP_URLS must name three addresses; the built-in services are used"));
    list.clear();
    for (const char *e : kDefaultEndpoints) list << QString::fromLatin1(e);
  }
  // Every path starts with '/', so trailing slashes are cut to keep base plus path from giving
  // "//".
  for (QString &e : list)
    while (e.endsWith(QLatin1Char('/'))) e.chop(1);
  return list;
}

void GeoIpLookup::setTimeoutMs(int ms) { g_timeoutMs = ms > 0 ? ms : kDefaultTimeoutMs; }
int GeoIpLookup::timeoutMs() { return g_timeoutMs; }

void GeoIpLookup::start() {
  if (running()) return;
  m_endpoints = endpoints();
  m_index = 0;
  askNext();
}

QString GeoIpLookup::nationFromReply(int service, const QByteArray &body) {
  // Place 3 answers in plain text, so its whole body is the nation; the other two are parsed as
  // JSON objects.
  if (service == 2) return QString::fromUtf8(body).trimmed();
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  if (!doc.isObject()) return QString();
  const QJsonObject o = doc.object();
  if (service == 0 && o.value(QStringLiteral("status")).toString() != QLatin1String("success")) return QString();
  return o.value(QStringLiteral("country")).toString();
}

void GeoIpLookup::askNext() {
  // Past the last service the lookup ends with kUnknown, and m_index goes back to -1 so start()
  // can run a new lookup.
  if (m_index >= m_endpoints.size()) {
    m_index = -1;
    emit finished(QString::fromLatin1(kUnknown));
    return;
  }
  const QUrl url(m_endpoints.at(m_index) + QLatin1String(kPaths[m_index]));
  QNetworkRequest request(url);
  request.setTransferTimeout(0);  // the lookup's own limit applies
  m_reply = m_manager->get(request);
  CloudRequest::limitReply(m_reply.data(), kReplyCap);
  connect(m_reply.data(), &QNetworkReply::finished, this, &GeoIpLookup::onReplyFinished);
  m_timer->start(timeoutMs());
}

void GeoIpLookup::onReplyFinished() {
  QNetworkReply *reply = m_reply.data();
  // A finish from a reply that is no longer the current one is ignored, so a late signal cannot
  // advance m_index twice.
  if (!reply || sender() != reply) return;
  m_timer->stop();
  m_reply = nullptr;
  reply->deleteLater();
  QString nation;
  if (reply->error() == QNetworkReply::NoError) {
    nation = nationFromReply(m_index, reply->read(kReplyCap));
    // A nation over 64 characters counts as no answer, and the next service is asked.
    if (nation.size() > 64) nation.clear();
  } else {
    qDebug() << "geo-IP service" << m_index + 1 << "failed:" << reply->errorString();
  }
  if (!nation.isEmpty()) {
    m_index = -1;
    emit finished(nation);
    return;
  }
  ++m_index;
  askNext();
}
