// The PC's nation by the public address it has on the internet, asked of three geo-IP services
// in turn. Each service gets one GET and a time limit; an error, an empty nation or the time
// limit moves on to the next one. The lookup runs on the event loop of its thread and reports
// once, with "Unknown" when no service gave a nation.
//
// The services' base addresses are configuration: $PELKO_GEOIP_URLS (three addresses separated
// by blanks) replaces the built-in ones. The paths and reply forms are fixed per place:
//   1. <base>/json/?fields=country  JSON, "country" when "status" is "success"
//   2. <base>/                      JSON, "country"
//   3. <base>/country/              plain text, trimmed
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class GeoIpLookup : public QObject {
  Q_OBJECT

 public:
  static constexpr int kDefaultTimeoutMs = 5000;
  static constexpr const char *kUnknown = "Unknown";

  explicit GeoIpLookup(QObject *parent = nullptr);
  ~GeoIpLookup() override;

  // The three base addresses in the order they are asked.
  static QStringList endpoints();
  // The limit per service (tests shorten it); 0 or less restores the default.
  static void setTimeoutMs(int ms);
  static int timeoutMs();

  // Starts a lookup; a lookup already running goes on and this call does nothing.
  void start();
  bool running() const { return m_index >= 0; }

  // The nation in a service's reply body, or empty text.
  static QString nationFromReply(int service, const QByteArray &body);

 Q_SIGNALS:
  void finished(QString nation);

 private:
  void askNext();
  void onReplyFinished();

  QNetworkAccessManager *m_manager;
  QTimer *m_timer;
  QPointer<QNetworkReply> m_reply;
  QStringList m_endpoints;
  int m_index = -1;
};
