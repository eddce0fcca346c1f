// What the device controller's tests share beyond the fakes: the shared state a controller
// starts from, and the cloud token made independently of the program.
#pragma once

#include <openssl/evp.h>

#include <QByteArray>
#include <QString>

#include "shell/deviceinfo.h"
#include "core/globals.h"

namespace deviceinfo_state {

// The link flags, the controller's counters and the VCI's identity as before any controller ran;
// portConnectFlag says whether a serial port counts as the VCI's link.
inline void reset(int portConnectFlag) {
  Globals &g = globals();
  g.connect_flag = 0;
  g.link_awake = false;
  g.wifi_connect_flag = 0;
  g.port_connect_flag = portConnectFlag;
  g.link_request = 0;
  g.wifi_setup_mode = 0;
  g.serial_connect_failed = false;
  g.close_wifi_changewidget = false;
  g.port_name.clear();
  g.vci_SN.clear();
  g.vci_type.clear();
  g.queried_vci_type.clear();
  g.current_ver.clear();
  g.link_generation = 0;
  g.vci_read_generation = 0;
  g.page_ready = 0;
  read_allinfo_enabled = true;
  network_thread_runs = 0;
  check_port_ticks = 0;
}

// The cloud token, made here with OpenSSL: Base64 of AES-128-ECB with PKCS#7 padding under the
// controller's key.
inline QString tokenOf(const QString &sn) {
  const QByteArray key("Tq4Wm8ZpLc2Ha7Ns");
  const QByteArray in = sn.toUtf8();
  QByteArray out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()), nullptr);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n1,
                    reinterpret_cast<const unsigned char *>(in.constData()), in.size());
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n1 + n2);
  return QString::fromLatin1(out.toBase64());
}

}  // namespace deviceinfo_state
