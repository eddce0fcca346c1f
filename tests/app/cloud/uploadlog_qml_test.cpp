// The feedback window, the log list and the log help, offscreen over a mock backend: every
// message in both languages with the waiting popup closed at each end, the picture counter and
// its limit, the log list ticking the chosen logs; a screenshot of each state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QSignalSpy>
#include <QVariantMap>

#include "apptest.h"
#include "cloud/uploadlog.h"
#include "qmlwindow.h"
#include "screenmocks.h"

static void initResources() { Q_INIT_RESOURCE(qml); }

namespace {

const QString kShots = QStringLiteral(PELKO_SCREENSHOT_DIR);

struct Screens {
  explicit Screens(int language) : main(language) { initResources(); }
  std::unique_ptr<apptest::QmlWindow> open(const char *file) {
    return std::make_unique<apptest::QmlWindow>(QString("qrc:/%1").arg(file),
                                                QMap<QString, QObject *>{{"Uploadlog", &backend}, {"mainwindow", &main}});
  }
  MockUploadlog backend;
  MockMainwindow main;
};

}  // namespace

// Every property, signal and invokable the windows use is one the real backend has.
TEST(FeedbackScreens, TheMockOffersOnlyWhatTheBackendHas) {
  apptest::expectMockMatches(uploadlog::staticMetaObject, MockUploadlog::staticMetaObject);
}

TEST(FeedbackScreens, EveryMessageInBothLanguagesEndsTheWait) {
  struct Row {
    const char *signal;
    const char *zh[2];
    const char *en[2];
  } rows[] = {
      {"vciConnectStatus", {"错误", "请先连接下位机!"}, {"Error", "Please connect to the VCI first!"}},
      {"emailEmpty", {"错误", "请填写你的邮箱地址"}, {"Error", "Please fill in your email address"}},
      {"fileEmpty", {"错误", "请选择日志文件"}, {"Error", "Please select the file first"}},
      {"vehicleEmpty", {"错误", "请填写车辆信息!"}, {"Error", "Please fill in complete vehicle information!"}},
      {"softwareEmpty", {"错误", "请填写完整诊断软件信息!"}, {"Error", "Please fill in the complete diagnostic software information!"}},
      {"descriptionEmpty", {"错误", "请填写问题描述"}, {"Error", "Please fill in the description of the issue"}},
      {"uploadSuccess", {"成功", "上传成功!"}, {"Success", "upload success!"}},
      {"uploadError", {"错误", "上传失败!"}, {"Error", "Upload failure!"}},
      {"netWorkError", {"错误", "网络连接失败，请重试"}, {"Error", "Network connection failed, please try again"}},
  };
  for (int flag : {1, 0}) {
    const QString tag = flag ? "zh" : "en";
    Screens s(flag);
    auto w = s.open("uploadlog.qml");
    ASSERT_TRUE(w->window);
    EXPECT_EQ(w->window->title(), flag ? "反馈" : "Feedback");
    EXPECT_EQ(s.backend.calls.value(0), "init");
    w->shot(kShots, "feedback_" + tag + "_empty");
    for (const Row &r : rows) {
      SCOPED_TRACE(QString("%1 %2").arg(tag, r.signal).toStdString());
      s.backend.calls.clear();
      w->click("uploadButton");
      EXPECT_TRUE(w->waiting());
      EXPECT_EQ(s.backend.calls, QStringList{"upload"});
      QMetaObject::invokeMethod(&s.backend, r.signal);
      EXPECT_FALSE(w->waiting());
      const char *const *want = flag ? r.zh : r.en;
      EXPECT_EQ(w->message(), qMakePair(QString(want[0]), QString(want[1])));
      // The form is reset after a success only: a failed upload keeps what was typed.
      EXPECT_EQ(s.backend.calls.contains("reset"), QString(r.signal) == "uploadSuccess");
      w->shot(kShots, QString("feedback_%1_%2").arg(tag, r.signal));
    }
    // Confirming the network message closes the window.
    w->click("messageOk");
    EXPECT_TRUE(apptest::waitFor([&] { return !w->window->isVisible(); }));
  }
}

TEST(FeedbackScreens, PicturesUpToEightAndChosenLogs) {
  Screens s(0);
  auto w = s.open("uploadlog.qml");
  ASSERT_TRUE(w->window);
  EXPECT_EQ(w->text("pictureCounter"), "0/8");
  QVariantList five;
  for (int i = 0; i < 5; ++i) five << QString("file:///home/u/p%1.png").arg(i);
  w->call("addPictures", five);
  EXPECT_EQ(w->text("pictureCounter"), "5/8");
  EXPECT_TRUE(w->enabled("addPicturesButton"));
  QVariantList more;
  for (int i = 5; i < 10; ++i) more << QString("file:///home/u/p%1.png").arg(i);
  w->call("addPictures", more);
  EXPECT_EQ(w->text("pictureCounter"), "8/8");
  EXPECT_EQ(s.backend.images.size(), 8);
  EXPECT_EQ(s.backend.images.value(0), "/home/u/p0.png");
  EXPECT_EQ(s.backend.images.value(7), "/home/u/p7.png");
  EXPECT_FALSE(w->enabled("addPicturesButton"));
  w->shot(kShots, "feedback_en_pictures");
  w->click("removePicture_0");
  EXPECT_EQ(w->text("pictureCounter"), "7/8");
  EXPECT_EQ(s.backend.images.value(0), "/home/u/p1.png");

  // The chosen log is listed and can be removed.
  w->click("removeLog_0");
  EXPECT_TRUE(s.backend.calls.contains("remove /data/logs/b.tra"));
}

// The picture dialog is only for choosing (in the root copy it runs as root): no renaming,
// deleting or new folders from it.
TEST(FeedbackScreens, ThePictureDialogOffersNoFileOperations) {
  Screens s(0);
  auto w = s.open("uploadlog.qml");
  ASSERT_TRUE(w->window);
  w->click("addPicturesButton");
  QFileDialog *dialog = nullptr;
  ASSERT_TRUE(apptest::waitFor([&] {
    for (QWidget *top : QApplication::topLevelWidgets()) {
      dialog = qobject_cast<QFileDialog *>(top);
      if (dialog && dialog->isVisible()) return true;
    }
    return false;
  }));
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
  EXPECT_TRUE(dialog->testOption(QFileDialog::ReadOnly));
  dialog->reject();
}

TEST(FeedbackScreens, LogListTicksTheChosenLogsAndSendsTheTickedNames) {
  for (int flag : {1, 0}) {
    const QString tag = flag ? "zh" : "en";
    Screens s(flag);
    auto w = s.open("loglist.qml");
    ASSERT_TRUE(w->window);
    EXPECT_TRUE(s.backend.calls.contains("open_loglistwidget"));
    ASSERT_TRUE(apptest::waitFor([&] { return w->find("logCheck_a.tra") != nullptr; }));
    EXPECT_FALSE(w->find("logCheck_c.tra")->property("checked").toBool());
    EXPECT_TRUE(w->find("logCheck_b.tra")->property("checked").toBool());
    EXPECT_FALSE(w->find("logCheck_a.tra")->property("checked").toBool());
    w->shot(kShots, "loglist_" + tag);
    QObject *a = w->find("logCheck_a.tra");
    a->setProperty("checked", true);
    QMetaObject::invokeMethod(a, "toggled");
    w->click("confirmButton");
    EXPECT_TRUE(s.backend.calls.contains("selected b.tra,a.tra"));
    EXPECT_TRUE(apptest::waitFor([&] { return !w->window->isVisible(); }));
  }
}

// The log list and the help lock the feedback window while open: they are its transients, so
// that the window manager keeps them above it, and they go with it.
TEST(FeedbackScreens, TheLogListAndTheHelpAreTransientsOfTheFeedbackWindow) {
  Screens s(0);
  auto w = s.open("uploadlog.qml");
  ASSERT_TRUE(w->window);
  const struct {
    const char *button, *window;
  } opens[] = {{"chooseLogsButton", "loglistWindow"}, {"logTipsButton", "logtipsWindow"}};
  for (const auto &o : opens) {
    SCOPED_TRACE(o.button);
    w->click(o.button);
    QQuickWindow *opened = nullptr;
    ASSERT_TRUE(apptest::waitFor([&] { return (opened = apptest::topLevel(o.window)) != nullptr; }));
    EXPECT_EQ(opened->transientParent(), w->window.get());
    EXPECT_EQ(opened->modality(), Qt::ApplicationModal);
  }
}

TEST(FeedbackScreens, LogHelpInBothLanguages) {
  for (int flag : {1, 0}) {
    Screens s(flag);
    auto w = s.open("logtips.qml");
    ASSERT_TRUE(w->window);
    const QString text = w->text("tipsText");
    EXPECT_TRUE(text.startsWith(flag ? "1. 在主界面点击日志记录开关" : "1. Switch the log recording on"));
    EXPECT_TRUE(text.contains("3. "));
    EXPECT_EQ(w->text("closeButton"), "Close");
    w->shot(kShots, QString("logtips_%1").arg(flag ? "zh" : "en"));
    w->click("closeButton");
    EXPECT_TRUE(apptest::waitFor([&] { return !w->window->isVisible(); }));
  }
}

