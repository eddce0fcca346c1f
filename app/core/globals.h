// The program's one shared record: link state, texts shown on the screens and the flags through
// which the VCI link, the device controller, the WiFi code, the cloud client and the screens
// talk without holding references to each other. Every class takes its address once, in its
// constructor, from globals().
//
// Each field stands under the floor that writes it (vci, network, cloud or shell; core and
// appplatform write none). Where another floor writes it as well, an "also written by" line
// above the field names that floor and why; tests/app/record_writers_test.sh fails on any other
// write from a floor that does not own the field. Reads are free on every floor: the cloud's
// requests carry what the shell wrote (current_ver, dll_installed_ver, ip_country, error_text),
// and the VCI link obeys the device controller's link_awake.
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
  // ==== written by vci: ComChannel, its command set and its frame log
  QString vci_SN;
  QString vci_voltage;
  std::atomic<bool> frame_log_enabled{false};
  std::atomic<bool> frame_log_open{false};
  QByteArray rBuffer;
  QString vci_type;
  // also written by: network (the network checks clear it when they choose the serial link)
  std::atomic<bool> tcp_connect_tried{false};
  std::atomic<bool> tcp_connected{false};
  QString vci_token;
  // also written by: shell (set after three failed reconnects, cleared when the VCI answers)
  std::atomic<bool> serial_connect_failed{false};

  // ==== written by network: the WiFi join and connect code, the network checks
  std::atomic<bool> isconnectwifi{false};
  QString port_name;
  // The link in use, chosen here by the network checks and obeyed in vci/: its senders use the
  // link whose flag is 1 (none while neither is), its TCP connect runs only while link_request
  // is 2. No include shows this arrow.
  std::atomic<int> wifi_connect_flag{0};
  std::atomic<int> port_connect_flag{0};
  std::atomic<int> link_request{0};
  std::atomic<int> wifi_state{0};
  std::atomic<int> wifi_disconnected{0};
  QString windows_ver;
  QString selected_interface;
  QString isconnectedinterfaces;
  std::atomic<int> wifi_setup_state{0};
  // also written by: shell (back to 0 once the device controller has armed its sleep timer)
  std::atomic<int> wifi_setup_mode{0};
  // also written by: shell (the device controller's connect click starts the count again)
  std::atomic<int> wifi_run_count{0};
  // also written by: shell (the device controller sets it when the VCI answers)
  std::atomic<bool> close_wifi_changewidget{false};
  std::atomic<bool> location_checked{false};
  QStringList allInterfaces;
  QStringList wifi_ssids;

  // ==== written by cloud: the cloud replies, the update page, the log uploads
  QString fw_info_notes;
  QString fw_info_type;
  QString dll_latest_ver;
  QString dll_update_text;
  QString fw_update_text;
  // also written by: shell (judged again at a resume), vci (cleared when another VCI answers)
  std::atomic<bool> update_point{false};
  QString update_flag_ver;
  QString dll_update_log;
  std::atomic<int> net_fail_count{0};
  QString log_savepath;
  QString box_logsavepath;
  QString app_latest_ver;
  QString app_url;
  std::atomic<int> update_net_error{0};
  std::atomic<int> fw_list_received{0};
  QString fw_selected_path;
  QString fw_notes;
  QString dll_notes;

  // ==== written by shell: the device controller, the main window, the settings page
  // also written by: cloud (the version a flash confirmed), vci (cleared when another VCI answers)
  QString current_ver;
  // also written by: cloud (the offered or chosen firmware, the version a flash read back)
  QString new_ver;
  // also written by: cloud (the update page, once it has installed a driver)
  QString dll_installed_ver;
  QString log_dir;
  QString ip_country;
  QString error_text = QStringLiteral("NULL");
  std::atomic<bool> doip_status{false};
  std::atomic<int> doip_mode{1};
  std::atomic<bool> link_awake{false};
  std::atomic<bool> sleep_ban{false};
  std::atomic<bool> log_enable{false};
  std::atomic<int> language_set{0};
  // also written by: network (2 when the automatic join finds the one WiFi interface busy)
  std::atomic<int> connect_flag{0};
  std::atomic<int> connect_count{0};
  std::atomic<bool> network_started{false};
  std::atomic<int> network_query_started{0};
  std::atomic<bool> doip_status_setting{false};
  QString queried_vci_type;
  std::atomic<int> page_state{0};
  QString vci_fw_text;
  // Changes of the VCI's link seen by the device controller, and the change its last good read
  // of the VCI came after: while they differ the screens show no value of the VCI.
  std::atomic<int> link_generation{0};
  std::atomic<int> vci_read_generation{0};
  QString start_time;
  std::atomic<int> page_ready{0};
  std::atomic<int> page_status{0};
  std::atomic<bool> doip_enabled{false};
  std::atomic<bool> doip_allowed{false};
  std::atomic<bool> serial_was_up{true};

  // ==== written by nobody: fixed at construction
  QString app_ver = QStringLiteral("1.1.8");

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
