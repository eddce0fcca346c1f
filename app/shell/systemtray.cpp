/*
 * Keeps a QSystemTrayIcon whose picture follows the link status, and turns its clicks into signals
 * for QML. The constructor makes the icon only when the platform has a tray; every other member
 * checks m_trayIcon first, so without a tray they do nothing and available() reads false.
 * setConnectionStatus is the path that changes both the stored status and the picture, through
 * updateTrayIcon. setup() must be called before the icon appears, since the constructor never
 * shows it.
 */
#include "shell/systemtray.h"

#include <QCursor>
#include <QDebug>
#include <QIcon>

SystemTray::SystemTray(QObject *parent) : QObject(parent) {
  // Leaving m_trayIcon null here is what makes every later call a no-op and available() false.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    qWarning() << "System tray is not supported on this platform";
    return;
  }
  m_trayIcon = new QSystemTrayIcon(this);
  // The icon starts as not connected, matching m_connectionStatus's initial 0.
  m_trayIcon->setIcon(QIcon(iconForStatus(0)));
  connect(m_trayIcon, &QSystemTrayIcon::activated, this, &SystemTray::handleTrayActivation);
}

SystemTray::~SystemTray() {
  if (m_trayIcon) {
    // Hidden before deletion so the icon leaves the tray at once; deleting the child here also
    // takes it out of this object's children before QObject's own destructor runs.
    m_trayIcon->hide();
    delete m_trayIcon;
  }
}

QString SystemTray::iconForStatus(int status) {
  return QString::fromLatin1(status == 1 || status == 2 ? kConnectedIcon : kUnconnectedIcon);
}

QPointF SystemTray::menuPoint(const QRect &iconGeometry, const QPoint &cursor) {
  if (!iconGeometry.isValid()) return QPointF(cursor);
  // Example: left 10, width 20 gives right 29, so x is (10 + 29) / 2 = 19 after integer division.
  return QPointF((iconGeometry.left() + iconGeometry.right()) / 2, (iconGeometry.top() + iconGeometry.bottom()) / 2);
}

void SystemTray::setIsVisible(bool visible) {
  // No signal for an unchanged value, so QML bindings do not loop.
  if (visible == m_isVisible) return;
  m_isVisible = visible;
  emit isVisibleChanged();
}

void SystemTray::setup() {
  if (m_trayIcon && QSystemTrayIcon::isSystemTrayAvailable()) m_trayIcon->show();
}

void SystemTray::showMessage(QString title, QString msg) {
  if (m_trayIcon && QSystemTrayIcon::isSystemTrayAvailable())
    m_trayIcon->showMessage(title, msg, QSystemTrayIcon::Information, 10000);
}

void SystemTray::updateTrayIcon(int status) {
  if (!m_trayIcon) return;
  qDebug() << "Updating tray icon with status:" << status;
  const QString path = iconForStatus(status);
  const QIcon icon(path);
  // A null icon leaves the current picture in place rather than blanking the tray.
  if (icon.isNull()) {
    qWarning() << "Failed to load tray icon:" << path;
    return;
  }
  qDebug() << "Setting icon:" << path;
  m_trayIcon->setIcon(icon);
}

void SystemTray::setConnectionStatus(int status) {
  qDebug() << "Updating connection status:" << status;
  // An unchanged status neither reloads the icon nor emits; the log line above still prints on
  // every call.
  if (status == m_connectionStatus) return;
  m_connectionStatus = status;
  updateTrayIcon(status);
  emit connectionStatusChanged();
}

QPointF SystemTray::globalPosition() const {
  if (!m_trayIcon) return QPointF(0, 0);
  // Without a tray this answers (0, 0).
  return menuPoint(m_trayIcon->geometry(), QCursor::pos());
}

void SystemTray::handleTrayActivation(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      // A single click restores the window; double and middle clicks fall to the default branch
      // and are ignored.
      emit restoreRequested();
      break;
    case QSystemTrayIcon::Context: {
      // The context menu goes to the cursor itself, not to menuPoint's icon centre.
      const QPoint at = QCursor::pos();
      emit contextMenuRequested(at.x(), at.y());
      break;
    }
    default:
      break;
  }
}
