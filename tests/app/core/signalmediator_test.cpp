#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>
#include <atomic>

#include "apptest.h"
#include "core/signalmediator.h"

namespace {

class Listener : public QObject {
 public:
  std::atomic<int> calls{0};
  int status = -1;
  QThread *thread = nullptr;
  bool emitHadReturned = false;
  std::atomic<bool> *emitReturned = nullptr;
  void wifimessageshow(int s) {
    status = s;
    thread = QThread::currentThread();
    emitHadReturned = emitReturned && emitReturned->load();
    ++calls;
  }
};

TEST(SignalMediator, HasTheTwentyTwoSignalsAndNoSlots) {
  const QMetaObject *mo = SignalMediator::instance().metaObject();
  int signalsSeen = 0, slotsSeen = 0;
  for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
    signalsSeen += mo->method(i).methodType() == QMetaMethod::Signal;
    slotsSeen += mo->method(i).methodType() == QMetaMethod::Slot;
  }
  EXPECT_EQ(signalsSeen, 22);
  EXPECT_EQ(slotsSeen, 0);
  EXPECT_EQ(&SignalMediator::instance(), &SignalMediator::instance());
  EXPECT_EQ(SignalMediator::instance().thread(), QCoreApplication::instance()->thread());
}

// A pool task's emit reaches the GUI-thread listener as a queued call, after the emit returned.
TEST(SignalMediator, EmitFromPoolTaskIsQueuedToGuiThread) {
  Listener l;
  std::atomic<bool> returned{false};
  l.emitReturned = &returned;
  QObject::connect(&SignalMediator::instance(), &SignalMediator::wifimessage, &l, &Listener::wifimessageshow);

  QThread *poolThread = nullptr;
  QFuture<void> f = QtConcurrent::run([&] {
    poolThread = QThread::currentThread();
    emit SignalMediator::instance().wifimessage(7);
    returned = true;
  });
  f.waitForFinished();  // blocks without running the GUI loop: the slot cannot have run yet
  EXPECT_EQ(l.calls.load(), 0);

  ASSERT_TRUE(apptest::waitFor([&] { return l.calls.load() == 1; }));
  EXPECT_EQ(l.status, 7);
  EXPECT_EQ(l.thread, QThread::currentThread());
  EXPECT_NE(l.thread, poolThread);
  EXPECT_TRUE(l.emitHadReturned);

  // On the GUI thread the same emit calls the listener at once.
  emit SignalMediator::instance().wifimessage(3);
  EXPECT_EQ(l.calls.load(), 2);
  EXPECT_EQ(l.status, 3);
}

}  // namespace
