/*
 * Backs the main screen. Four repeating timers poll globals() and raise change signals, mediator
 * signals are relayed as this object's own signals (some after a delay), and screen actions go to
 * the device and WiFi seams. The first constructor makes the program's deviceconfig, Deviceinfo
 * and Wificonnect and wraps the last two in adapters; the second takes its seams from the caller.
 * WiFi connects run on the job pool and are counted in m_jobs under m_jobsLock, and the destructor
 * waits for that count to reach zero before the WiFi seam goes. Measuring and clearing the log
 * cache report back through callbacks.
 */
#include "shell/mainwindow.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

#include "network/deviceconfig.h"
#include "core/pooljobs.h"
#include "network/wificonnect.h"
#include "shell/deviceinfo.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/logcache.h"
#include "core/traceswitch.h"
#include "core/signalmediator.h"

namespace {

// The log cache at which the main screen offers to clear it.
constexpr double kCacheLimitMiB = 2048.0;

// Relay delays, in ms.
constexpr int kWifilistDelay = 100;
constexpr int kGetSourceDelay = 5000;
constexpr int kLocationDelay = 1000;
constexpr int kCleanDelay = 500;

// More ticks than this without a link result end the wait for the first one.
constexpr int kFirstLinkTicks = 10;

// The adapters let the screen logic run over the real Deviceinfo and Wificonnect or over test
// doubles. They hold raw pointers and delete nothing.
class DeviceinfoAdapter : public MainwindowDevice {
 public:
  explicit DeviceinfoAdapter(Deviceinfo *d) : m_d(d) {}
  void handleConnectClick() override { m_d->handleConnectClick(); }

 private:
  Deviceinfo *m_d;
};

class WificonnectAdapter : public MainwindowWifi {
 public:
  explicit WificonnectAdapter(Wificonnect *w) : m_w(w) {}
  void runWidgetInit() override { m_w->runWidgetInit(); }
  bool checkWifiConnectStatus(const QString &ssid) override { return m_w->checkWifiConnectStatus(ssid); }
  void connectToWifi(const QString &ssid) override { m_w->connectToWifi(ssid); }
  void disconnectWifi(const QString &interfaceName) override { m_w->disconnectWifi(interfaceName); }
  void selectWirelessInterface() override { m_w->selectWirelessInterface(); }
  void openLocationSettings() override { m_w->openLocationSettings(); }

 private:
  Wificonnect *m_w;
};

// Each timer has no parent and is owned through its unique_ptr; none runs until start() starts it.
std::unique_ptr<QTimer> repeatingTimer() {
  auto t = std::make_unique<QTimer>();
  t->setSingleShot(false);
  return t;
}

}  // namespace

// createTimers runs first, so g and the timers exist before start() connects them and calls
// check_language().
mainwindow::mainwindow(QObject *parent) : QObject(parent) {
  createTimers();
  m_deviceconfig = new deviceconfig();
  m_deviceinfo = new Deviceinfo();
  m_wificonnect = new Wificonnect();
  m_device = std::make_unique<DeviceinfoAdapter>(m_deviceinfo);
  m_wifi = std::make_unique<WificonnectAdapter>(m_wificonnect);
  start();
}

// Only the seams are set here; this constructor assigns none of m_deviceconfig, m_deviceinfo or
// m_wificonnect.
mainwindow::mainwindow(std::unique_ptr<MainwindowDevice> device, std::unique_ptr<MainwindowWifi> wifi,
                       QObject *parent)
    : QObject(parent) {
  createTimers();
  m_device = std::move(device);
  m_wifi = std::move(wifi);
  start();
}

// Teardown order: timers stop, pending WiFi jobs finish, the adapters go, and only then the
// objects they point at.
mainwindow::~mainwindow() {
  m_statusTimer->stop();
  m_pageTimer->stop();
  m_valueTimer->stop();
  m_languageTimer->stop();
  // A join on the pool still uses the WiFi manager.
  waitForJobs();
  m_wifi.reset();
  m_device.reset();
  delete m_wificonnect;
  delete m_deviceinfo;
  delete m_deviceconfig;
}

// m_connectstatus starts at -1, outside the 0 to 2 that connect_status_iconchange computes, so its
// first tick always emits statusChanged.
void mainwindow::createTimers() {
  m_statusTimer = repeatingTimer();
  g = &globals();
  m_pageTimer = repeatingTimer();
  m_valueTimer = repeatingTimer();
  m_languageTimer = repeatingTimer();
  m_connectstatus = -1;
  m_pagestatus = 0;
}

void mainwindow::start() {
  connect(m_statusTimer.get(), &QTimer::timeout, this, &mainwindow::connect_status_iconchange);
  m_statusTimer->start(1000);
  connect(m_pageTimer.get(), &QTimer::timeout, this, &mainwindow::check_page_status);
  m_pageTimer->start(2000);
  connect(m_valueTimer.get(), &QTimer::timeout, this, &mainwindow::value_change);
  m_valueTimer->start(2000);
  connect(m_languageTimer.get(), &QTimer::timeout, this, &mainwindow::check_language);
  m_languageTimer->start(1000);

  SignalMediator *m = &SignalMediator::instance();
  connect(m, &SignalMediator::wifi_interfaces_update, this, &mainwindow::setInterfaces);
  connect(m, &SignalMediator::wifilist_changed_by_interface, this, &mainwindow::setwifilist);
  connect(m, &SignalMediator::getsourcefail, this, &mainwindow::check_getsource);
  connect(m, &SignalMediator::check_location, this, &mainwindow::check_locationopen);
  connect(m, &SignalMediator::showwifigif, this, &mainwindow::sendshowwifiloading);
  connect(m, &SignalMediator::hidewifigif, this, &mainwindow::sendhidewifiloading);
  connect(m, &SignalMediator::wifimessage, this, &mainwindow::wifimessageshow);
  connect(m, &SignalMediator::wificonnectfinish, this, &mainwindow::checkwificonnectfinish);

  check_language();
}

void mainwindow::waitForJobs() {
  std::unique_lock<std::mutex> lock(m_jobsLock);
  m_jobsDone.wait(lock, [this] { return m_jobs == 0; });
}

// ---------------------------------------------------------------------------------------------
// Timers

void mainwindow::connect_status_iconchange() {
  int status;
  // Status 1 is serial, 2 is WiFi and 0 is none; the serial flag wins when both flags are 1.
  if (g->port_connect_flag == 1) {
    g->serial_was_up = true;
    status = 1;
  } else {
    status = g->wifi_connect_flag == 1 ? 2 : 0;
    // serial_was_up makes the loss of the serial link a one-time event. DoIP is reset and
    // doipConnectWifi emitted only on the first tick after port_connect_flag stops being 1.
    if (g->serial_was_up) {
      // The serial link went: the settings page puts its DoIP controls back.
      g->doip_mode = 1;
      g->doip_status = false;
      emit doipConnectWifi();
    }
    g->serial_was_up = false;
  }
  if (status != m_connectstatus) {
    m_connectstatus = status;
    emit statusChanged();
  }
}

void mainwindow::check_page_status() {
  qDebug() << "connect_flag :" << g->connect_flag.load();
  qDebug() << "connect_count :" << g->connect_count.load();
  // connect_count goes up at the end of every call, and each state resets it when it acts.
  // Example: a tick in state 0 that sees a count of 11 sets the flag to 2, the count to 0 and
  // page_status to 0, and the count ends at 1. On the next tick state 2 sees 1, so page_status
  // becomes 2 and DoIP is refused.
  switch (g->connect_flag.load()) {
    case 0: {
      const bool waitOver = g->connect_count > kFirstLinkTicks;
      if (waitOver) {
        g->connect_flag = 2;
        g->connect_count = 0;
        emit SignalMediator::instance().state_reflash();
        qDebug() << "No link result while loading: the offline page follows";
        Log::instance().writeLog(
            QStringLiteral("Loading timed out with no link result; the disconnected page follows"));
      }
      // Once the count is above 0 in state 0, the loading page stays at 0 and DoIP is allowed.
      if (waitOver || g->connect_count > 0) {
        g->doip_allowed = true;
        g->page_status = 0;
      }
      break;
    }
    case 1:
      // State 1 also waits for page_ready, so the connected page is not chosen before it is ready.
      if (g->connect_count > 0 && g->page_ready > 0) {
        qDebug() << "---------run3";
        g->page_status = 1;
        g->doip_allowed = true;
        g->connect_count = 0;
      }
      break;
    case 2:
      if (g->connect_count > 0) {
        g->page_status = 2;
        g->doip_allowed = false;
        g->connect_count = 0;
      }
      break;
    default:
      break;
  }
  // No page switch in the first four calls.
  if (g->page_status != m_pagestatus && m_pageCalls > 3) {
    qDebug() << "---------run4" << g->page_status.load();
    m_pagestatus = g->page_status;
    g->page_state = m_pagestatus;
    emit pagestatusChanged();
  }
  ++m_pageCalls;
  ++g->connect_count;
}

// languageflagChanged is emitted only when language_set differs from the last value seen.
void mainwindow::check_language() {
  const int flag = g->language_set;
  if (flag == m_languageflag) return;
  m_languageflag = flag;
  emit languageflagChanged();
}

// The values are fresh only when the last VCI read happened after the latest link change, which
// the two generations show by being equal.
bool mainwindow::vciValuesFresh() const { return g->vci_read_generation == g->link_generation; }

void mainwindow::value_change() {
  // After a change of link the values may be another VCI's: none shows until it has been read.
  const bool fresh = vciValuesFresh();
  const QString sn = fresh ? g->vci_SN : QString();
  const QString ver = fresh ? g->current_ver : QString();
  if (m_sn != sn) {
    m_sn = sn;
    qDebug() << "emit SNchanged -------:" << m_sn;
    emit SNChanged();
  }
  // vci_fw_text is written on every tick and stays empty while the values are stale.
  g->vci_fw_text = ver;
  if (m_ver != ver) {
    m_ver = ver;
    emit verChanged();
  }
  if (m_dllver != g->dll_installed_ver) {
    m_dllver = g->dll_installed_ver;
    emit dllverChanged();
  }
  // Both update offers are emitted every two seconds, whether or not anything changed.
  verupdateshow();
  dllverupdateshow();
}

// ---------------------------------------------------------------------------------------------
// Mediator relays

void mainwindow::setInterfaces() {
  m_interfaces = g->allInterfaces;
  qDebug() << "emit newInterfaces -------:" << m_interfaces.join(QStringLiteral(", "));
  emit interfacesChanged();
}

// g->wifi_ssids is read when the shot fires, not when the signal came. Several signals within 100
// ms give several emits of the same latest list.
void mainwindow::setwifilist() {
  QTimer::singleShot(kWifilistDelay, this, [this] {
    m_wifilist = g->wifi_ssids;
    qDebug() << "emit m_wifilist -------:" << m_wifilist.join(QStringLiteral(", "));
    emit wifilistchanged();
  });
}

// Each getsourcefail schedules its own getSourceFail five seconds later; repeated failures are not
// merged.
void mainwindow::check_getsource() {
  qDebug() << "版本更新 网络连接失败，请重试，5秒后发送失败信号";
  QTimer::singleShot(kGetSourceDelay, this, [this] {
    qDebug() << "发送 getSourceFail 信号";
    emit getSourceFail();
  });
}

void mainwindow::check_locationopen() {
  qDebug() << "调度 checkLocation() 信号，将在1秒后发送";
  QTimer::singleShot(kLocationDelay, this, [this] {
    qDebug() << "实际发送 checkLocation() 信号";
    emit checkLocation();
  });
}

void mainwindow::sendshowwifiloading() { emit showWifiLoading(); }
void mainwindow::sendhidewifiloading() { emit hideWifiLoading(); }
void mainwindow::wifimessageshow(int status) { emit showWifiBox(status); }
void mainwindow::checkwificonnectfinish() { emit wifiConnectFinish(); }

// ---------------------------------------------------------------------------------------------
// Screen actions

void mainwindow::wificonnect_init() { m_wifi->runWidgetInit(); }

void mainwindow::getwifi_interfaces(QString interfaceName) {
  qDebug() << "emit getwifi_interfaces -------:" << interfaceName;
  emit SignalMediator::instance().wifi_interface_pass(interfaceName);
}

// When g->isconnectwifi is off, the answer is false without asking the WiFi seam.
bool mainwindow::check_wifi_isconnected(QString ssid) {
  const bool onWifi = g->isconnectwifi;
  qDebug() << "the globals.isconnectwifi is:" << (onWifi ? "true" : "false");
  if (!onWifi) return false;
  return m_wifi->checkWifiConnectStatus(ssid);
}

// The count goes up before the job is queued, so a destructor that starts meanwhile still waits
// for it.
void mainwindow::wifi_connect_click(QString ssid) {
  emit SignalMediator::instance().showwifigif();
  {
    std::lock_guard<std::mutex> lock(m_jobsLock);
    ++m_jobs;
  }
  // The job captures the raw seam pointer. It stays valid because the destructor waits for m_jobs
  // to reach zero before m_wifi.reset().
  MainwindowWifi *wifi = m_wifi.get();
  // connectToWifi runs on a pool thread, not on the GUI thread.
  PoolJobs::start([this, wifi, ssid] {
    wifi->connectToWifi(ssid);
    // Notified under the lock: the destructor cannot go on before this job lets go of it.
    std::lock_guard<std::mutex> lock(m_jobsLock);
    --m_jobs;
    m_jobsDone.notify_all();
  });
}

void mainwindow::wifi_disconnect_click(QString interfaceName) { m_wifi->disconnectWifi(interfaceName); }

// wifilistchanged is emitted at once with the list already held; a new list arrives only through
// setwifilist.
void mainwindow::wifi_reflash_click() {
  qDebug() << "wifi reflash -------:";
  m_wifi->runWidgetInit();
  emit wifilistchanged();
}

void mainwindow::check_wifiinterfaces() { m_wifi->selectWirelessInterface(); }

void mainwindow::widgetopen() { emit SignalMediator::instance().widgetopensign(); }
void mainwindow::widgetclose() { emit SignalMediator::instance().widgetclosesign(); }

void mainwindow::tryconnect() { m_device->handleConnectClick(); }

// An update is offered only when the cloud flags one, there is no network error, and the VCI
// values belong to the current link.
void mainwindow::verupdateshow() { emit verUpdate(g->update_point && g->update_net_error == 0 && vciValuesFresh()); }

void mainwindow::dllverupdateshow() {
  // No latest version (the cloud has not answered, or lists no driver) offers nothing to install.
  emit dllVerUpdate(!g->dll_latest_ver.isEmpty() && g->dll_installed_ver != g->dll_latest_ver &&
                    g->update_net_error == 0);
}

void mainwindow::openLocationfunc() { m_wifi->openLocationSettings(); }

// The values are stored as given; connect_status_iconchange overwrites both when the serial link
// goes.
void mainwindow::getdoipinfo(bool status, int mode) {
  g->doip_status = status;
  g->doip_mode = mode;
}

bool mainwindow::doipstatusreturn() { return g->doip_status; }
int mainwindow::doipmodereturn() { return g->doip_mode; }

void mainwindow::get_error_info(QString status) {
  g->error_text = status;
  qDebug() << "--------------send_error is:" << status;
}

// ---------------------------------------------------------------------------------------------
// The drivers' trace switch

void mainwindow::set_ini_value(int value) {
  // The new value is emitted first so the switch moves at once. If the write fails and the value
  // was already the old one, nothing more is emitted.
  const int before = m_logenabel;
  m_logenabel = value;
  emit logenablechange();
  // A switch that could not be saved does not stay shown as set: the drivers go on with what
  // they read before, so the switch shows that again.
  if (!TraceSwitch::write(value) && m_logenabel != before) {
    m_logenabel = before;
    emit logenablechange();
  }
}

void mainwindow::log_init() {
  const QString text = TraceSwitch::readText();
  qDebug() << "---------------------------------log_enable setting is:" << text;
  bool ok = false;
  int value = text.toInt(&ok);
  // Text that is not a number, empty included, reads as 0.
  if (!ok) value = 0;
  // The drivers trace for the text "1" only; "01" or "+1" leave their trace off, so the switch
  // shows off too.
  if (value == 1 && !TraceSwitch::tracesWith(text)) value = 0;
  qDebug() << "------------------------------------------log_enable is:" << value;
  const bool changed = value != m_logenabel;
  m_logenabel = value;
  // g->log_enable is true only for the value 1, after the check above.
  g->log_enable = value == 1;
  if (changed) emit logenablechange();
}

// ---------------------------------------------------------------------------------------------
// The log cache

void mainwindow::logcache_check() {
  // The first window calls this: it must not wait for a walk of a large cache.
  LogCache::measure(this, [this](double total) {
    // The clear is offered only at 2048 MiB or more; the total is logged either way.
    if (total >= kCacheLimitMiB) {
      qDebug() << "emit deleteLogCache()";
      emit deleteLogCache();
    }
    qDebug() << "Total file size111:" << total;
  });
}

void mainwindow::deletelog() {
  LogCache::clear(this, [this](bool cleaned) {
    // The outcome is shown half a second after the clear reports, as cleanSuccess when nothing was
    // left behind and cleanFail otherwise.
    QTimer::singleShot(kCleanDelay, this, [this, cleaned] {
      if (cleaned)
        emit cleanSuccess();
      else
        emit cleanFail();
    });
  });
}
