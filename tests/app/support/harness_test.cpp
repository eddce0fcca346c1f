// The test harness itself: the scratch tree, loopback-only addresses, and a QML file shown with
// mock context objects and saved as a picture.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QObject>

#include "apptest.h"

// Each address variable must contain "127." and must not contain the literal address. The data
// root must lie inside the scratch tree, and the application folder must exist.
TEST(Harness, EveryAddressIsLoopback) {
  for (const char *var : {"PELKO_VCI_HOST", "PELKO_CLOUD_URL", "PELKO_GEOIP_URLS"}) {
    QString v = qEnvironmentVariable(var);
    EXPECT_TRUE(v.contains("127.")) << var;
    EXPECT_FALSE(v.contains("16.56.4.254")) << var;
  }
  EXPECT_TRUE(apptest::dataRoot().startsWith(apptest::scratchRoot()));
  EXPECT_TRUE(QDir(apptest::appDir()).exists());
}

// The rectangle is red only if the QML sees the mock through the "backend" context property. A red
// pixel therefore shows that context properties work, and the 120 by 40 image shows the view took
// its root's size.
TEST(Harness, QmlWithMockContextIsDrawn) {
  QString qml = apptest::tempDir() + "/probe.qml";
  QFile f(qml);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("import QtQuick 2.15\n"
          "Rectangle { width: 120; height: 40; color: backend.objectName === 'mock' ? 'red' : 'blue'\n"
          "  Text { text: '\\u8FDE\\u63A5 VCI'; anchors.centerIn: parent } }\n");
  f.close();

  QObject mock;
  mock.setObjectName("mock");
  QString error;
  auto view = apptest::loadQml(qml, {{"backend", QVariant::fromValue(&mock)}}, &error);
  ASSERT_TRUE(view) << error.toStdString();
  QString png = apptest::tempDir() + "/probe.png";
  ASSERT_TRUE(apptest::saveScreenshot(*view, png));
  QImage img(png);
  ASSERT_EQ(img.size(), QSize(120, 40));
  EXPECT_EQ(QColor(img.pixel(2, 2)), QColor(Qt::red));
}
