// The notification-area icon for QML (element SystemTray of module "SystemTray" 1.0). The icon
// shows whether a VCI is connected; a click brings the main window back and a context click
// asks QML to show its own menu at the cursor. Without a tray on the platform the element still
// exists and does nothing.
//
// GUI thread only.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QSystemTrayIcon>

class SystemTray : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isVisible READ isVisible WRITE setIsVisible NOTIFY isVisibleChanged)
  Q_PROPERTY(int connectionStatus READ connectionStatus WRITE setConnectionStatus NOTIFY connectionStatusChanged)
  // Whether the desktop has a tray: without one a window hidden to the tray could not come back.
  Q_PROPERTY(bool available READ available CONSTANT)

 public:
  explicit SystemTray(QObject *parent = nullptr);
  ~SystemTray() override;

  // The icon resource of a link status: connected for 1 (serial) and 2 (WiFi), else not connected.
  static QString iconForStatus(int status);
  // Where the tray menu goes: the centre of the icon's rectangle (integer division) when the
  // rectangle is valid (left <= right and top <= bottom), else the cursor.
  static QPointF menuPoint(const QRect &iconGeometry, const QPoint &cursor);

  bool isVisible() const { return m_isVisible; }
  void setIsVisible(bool visible);
  int connectionStatus() const { return m_connectionStatus; }
  bool available() const { return m_trayIcon != nullptr; }

  Q_INVOKABLE void setup();
  Q_INVOKABLE void showMessage(QString title, QString msg);
  Q_INVOKABLE void updateTrayIcon(int status);
  Q_INVOKABLE void setConnectionStatus(int status);
  Q_INVOKABLE QPointF globalPosition() const;

 Q_SIGNALS:
  void restoreRequested();
  void minimizeRequested();
  void openSettingsRequested();
  void quitRequested();
  void isVisibleChanged();
  void contextMenuRequested(int x, int y);
  void connectionStatusChanged();

 public Q_SLOTS:
  void handleTrayActivation(QSystemTrayIcon::ActivationReason reason);

 private:
  QSystemTrayIcon *m_trayIcon = nullptr;
  bool m_isVisible = true;
  int m_connectionStatus = 0;

 public:
  static constexpr const char *kUnconnectedIcon = ":/img/work_unconnect.png";
  static constexpr const char *kConnectedIcon = ":/img/work_connect.png";
};
