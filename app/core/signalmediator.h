// The program's signal hub. Objects and screens that do not know each other meet here: one
// side emits, the other connects in its constructor. Signals only: no slots, no state.
//
// Built on first use, on the GUI thread, so it lives there. Emits from pool tasks reach the
// GUI-thread listeners queued (automatic connections), arguments copied into the event.
#pragma once

#include <QObject>
#include <QString>

class SignalMediator : public QObject {
  Q_OBJECT

 public:
  static SignalMediator &instance();

 Q_SIGNALS:
  void widgetopensign();
  void widgetclosesign();
  void mainwindowssmall();
  void check_isconnected_to_others();
  void check_isnotconnected_to_others();
  void auto_connectwifisign(QString ssid, QString password, QString interfaces);
  void connectwifisuccesssign();
  void getsourcefail();
  void state_reflash();
  void network_reget();
  void close_setting_doip();
  void wifi_scan_connect();
  void widget_change();
  void downloadFail();
  void wifi_interfaces_update();
  void wifi_interface_pass(QString interfaceName);
  void wifilist_changed_by_interface();
  void check_location();
  void showwifigif();
  void hidewifigif();
  void wifimessage(int status);
  void wificonnectfinish();

 private:
  SignalMediator() = default;
  Q_DISABLE_COPY(SignalMediator)
};
