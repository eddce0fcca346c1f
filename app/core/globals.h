// The program's one shared record: link state, texts shown on the screens and the flags through
// which the VCI link, the device controller, the WiFi code, the cloud client and the screens
// talk without holding references to each other. Every class takes its address once, in its
// constructor, from globals().
//
// The GUI thread and a few thread-pool tasks (network thread, WiFi scans and joins) use it.
// Flags and counters are atomics, so they can be read and written anywhere. Texts and lists are
// plain Qt values: only the GUI thread writes them; a pool task changes one through the set...
// functions below, which hand the write to the GUI thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

#include "core/inifile.h"

struct Globals {
  QString current_ver;
  QString new_ver;
  QString fw_info_notes;
  QString fw_info_type;
  QString vci_SN;
  QString dll_latest_ver;
  QString dll_installed_ver;
  QString dll_update_text;
  QString log_dir;
  QString fw_update_text;
  QString ip_country;
  QString error_text = QStringLiteral("NULL");
  std::atomic<bool> isconnectwifi{false};
  std::atomic<bool> doip_status{false};
  std::atomic<int> doip_mode{1};
  std::atomic<bool> update_point{false};
  QString update_flag_ver;
  QString vci_voltage;
  std::atomic<bool> link_awake{false};
  QString dll_update_log;
  std::atomic<bool> sleep_ban{false};
  std::atomic<bool> frame_log_enabled{false};
  std::atomic<bool> frame_log_open{false};
  std::atomic<bool> log_enable{false};
  QByteArray rBuffer;
  std::atomic<int> net_fail_count{0};
  QString log_savepath;
  QString box_logsavepath;
  std::atomic<int> language_set{0};
  std::atomic<int> connect_flag{0};
  std::atomic<int> connect_count{0};
  std::atomic<bool> network_started{false};
  QString vci_type;
  QString port_name;
  std::atomic<int> network_query_started{0};
  QString app_ver = QStringLiteral("1.1.8");
  QString app_latest_ver;
  QString app_url;
  std::atomic<bool> doip_status_setting{false};
  std::atomic<int> update_net_error{0};
  QString queried_vci_type;
  std::atomic<int> fw_list_received{0};
  std::atomic<int> wifi_connect_flag{0};
  std::atomic<int> port_connect_flag{0};
  std::atomic<int> link_request{0};
  std::atomic<bool> tcp_connect_tried{false};
  std::atomic<bool> tcp_connected{false};
  std::atomic<int> page_state{0};
  QString vci_fw_text;
  // Changes of the VCI's link seen by the device controller, and the change its last good read
  // of the VCI came after: while they differ the screens show no value of the VCI.
  std::atomic<int> link_generation{0};
  std::atomic<int> vci_read_generation{0};
  QString start_time;
  QString vci_token;
  std::atomic<int> wifi_state{0};
  std::atomic<int> wifi_disconnected{0};
  QString windows_ver;
  std::atomic<int> page_ready{0};
  std::atomic<int> page_status{0};
  std::atomic<bool> doip_enabled{false};
  std::atomic<bool> doip_allowed{false};
  QString selected_interface;
  std::atomic<bool> serial_was_up{true};
  QString fw_selected_path;
  QString isconnectedinterfaces;
  QString fw_notes;
  QString dll_notes;
  std::atomic<int> wifi_setup_state{0};
  std::atomic<int> wifi_setup_mode{0};
  std::atomic<int> wifi_run_count{0};
  std::atomic<bool> close_wifi_changewidget{false};
  std::atomic<bool> location_checked{false};
  std::atomic<bool> serial_connect_failed{false};
  QStringList allInterfaces;
  QStringList wifi_ssids;

  Globals() = default;
  Globals(const Globals &) = delete;
  Globals &operator=(const Globals &) = delete;

  // Writes of texts and lists from any thread: done at once on the GUI thread (or when there is
  // no application object), else queued to the GUI thread in call order.
  void setIsconnectedinterfaces(const QString &v);
  void setAllInterfaces(const QStringList &v);
  void setSelectedInterface(const QString &v);
  void setWifiSsids(const QStringList &v);
  void setWindowsVer(const QString &v);
  // Any other change of the record from a pool thread.
  static void onGuiThread(std::function<void()> change);
};

// The one record, built on first use and destroyed at exit.
Globals &globals();

// The deployment settings, "deploy.ini" in the application folder (keys "serialport.name",
// "serialport.baudrate", "ota.filepath", "ota.selectedVersion", "ota.selectedFilePath").
// One object for the process, built on first use.
IniFile &deploySettings();

// Set while the poll and the controller may use the link; cleared while something else owns it
// (the controller's own first connect, a firmware flash). Every sender and port closer of the
// controller honours it.
extern std::atomic<bool> read_allinfo_enabled;
