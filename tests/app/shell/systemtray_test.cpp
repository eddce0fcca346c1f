// The tray element: the icon of each link status, where the tray menu goes, and the signals.
// The offscreen platform has no tray, so the element takes the no-tray path there.
#include "shell/systemtray.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QSignalSpy>

#include "apptest.h"

// Statuses 1 and 2 must give the connected icon, and every other value, out-of-range ones
// included, the unconnected one. Loading each path as an image proves the resource is compiled in,
// not only that the string matches.
TEST(SystemTray, IconOfEachLinkStatusIsAResourceThatLoads) {
  const struct {
    int status;
    const char *icon;
  } rows[] = {{-1, ":/img/work_unconnect.png"},
              {0, ":/img/work_unconnect.png"},
              {1, ":/img/work_connect.png"},
              {2, ":/img/work_connect.png"},
              {3, ":/img/work_unconnect.png"}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.status);
    EXPECT_EQ(SystemTray::iconForStatus(r.status), QString(r.icon));
    EXPECT_FALSE(QImage(SystemTray::iconForStatus(r.status)).isNull());
  }
  EXPECT_FALSE(QIcon(":/img/new_logo.ico").isNull());
}

// The expected centre is ((left + right) / 2, (top + bottom) / 2) with right = x + width - 1, and
// the division truncates toward zero: for x -101 and width 100, right is -2, and (-101 - 2) / 2
// gives -51, not -52. Any rectangle that is not valid falls back to the cursor.
TEST(SystemTray, MenuPointIsTheIconCentreWhenTheIconRectangleIsValid) {
  const QPoint cursor(640, 470);
  const struct {
    QRect rect;
    QPointF want;
  } rows[] = {
      {QRect(100, 200, 31, 21), QPointF(115, 210)},  // right 130, bottom 220
      {QRect(0, 0, 4, 4), QPointF(1, 1)},            // (0 + 3) / 2: integer division
      {QRect(-101, -11, 100, 10), QPointF(-51, -6)},  // a screen left of and above the primary one
      {QRect(5, 5, 1, 1), QPointF(5, 5)},            // one pixel: left == right is valid
      {QRect(), QPointF(cursor)},                    // no geometry known
      {QRect(10, 10, 0, 8), QPointF(cursor)},        // right < left
      {QRect(10, 10, 8, -2), QPointF(cursor)},       // bottom < top
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(QString("%1,%2 %3x%4").arg(r.rect.x()).arg(r.rect.y()).arg(r.rect.width()).arg(r.rect.height()).toStdString());
    EXPECT_EQ(SystemTray::menuPoint(r.rect, cursor), r.want);
  }
}

TEST(SystemTray, WithoutATrayItWarnsOnceAndEveryOperationIsHarmless) {
  // The capture must exist before the tray is built, because the constructor prints the warning;
  // the calls after it must neither fail nor log an icon change.
  apptest::DebugCapture dbg;
  SystemTray tray;
  EXPECT_EQ(dbg.count("System tray is not supported on this platform"), 1);
  EXPECT_FALSE(tray.available());
  tray.setup();
  tray.showMessage("t", "m");
  tray.updateTrayIcon(1);
  EXPECT_FALSE(dbg.has("Setting icon:"));
  EXPECT_EQ(tray.globalPosition(), QPointF(0, 0));
}

TEST(SystemTray, StatusChangesAreSignalledOnce) {
  SystemTray tray;
  QSignalSpy changed(&tray, &SystemTray::connectionStatusChanged);
  apptest::DebugCapture dbg;
  tray.setConnectionStatus(0);  // the status it starts with
  EXPECT_EQ(changed.count(), 0);
  // Setting the status the tray already has still logs the update but emits nothing.
  EXPECT_EQ(dbg.count("Updating connection status: 0"), 1);
  int want = 0;
  // The count of expected signals grows only on real changes: of 2, 2, 1, 1, 0, -1, 3, 3, five
  // differ from the status before them, so five signals in all.
  for (int status : {2, 2, 1, 1, 0, -1, 3, 3}) {
    SCOPED_TRACE(status);
    if (status != tray.connectionStatus()) ++want;
    tray.setConnectionStatus(status);
    EXPECT_EQ(tray.connectionStatus(), status);
    EXPECT_EQ(changed.count(), want);
  }

  QSignalSpy visible(&tray, &SystemTray::isVisibleChanged);
  EXPECT_TRUE(tray.isVisible());
  tray.setIsVisible(true);
  EXPECT_EQ(visible.count(), 0);
  // A write through the property system reaches the same setter and emits once.
  tray.setProperty("isVisible", false);
  EXPECT_EQ(visible.count(), 1);
  EXPECT_FALSE(tray.isVisible());
}

TEST(SystemTray, ClickRestoresContextClickAsksForTheMenuOthersDoNothing) {
  SystemTray tray;
  QSignalSpy restore(&tray, &SystemTray::restoreRequested);
  QSignalSpy menu(&tray, &SystemTray::contextMenuRequested);
  // The position is read back rather than assumed, as the platform may not place the cursor
  // exactly where asked.
  QCursor::setPos(123, 45);
  const QPoint cursor = QCursor::pos();
  tray.handleTrayActivation(QSystemTrayIcon::Trigger);
  EXPECT_EQ(restore.count(), 1);
  EXPECT_EQ(menu.count(), 0);
  tray.handleTrayActivation(QSystemTrayIcon::Context);
  ASSERT_EQ(menu.count(), 1);
  // The menu request carries the cursor's x and y as two separate signal arguments.
  EXPECT_EQ(menu[0], (QList<QVariant>{cursor.x(), cursor.y()}));
  for (auto reason : {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown})
    tray.handleTrayActivation(reason);
  EXPECT_EQ(restore.count(), 1);
  EXPECT_EQ(menu.count(), 1);
}
