/*
 * Builds cloud tokens: the text is padded to 16-byte blocks by hand, encrypted with OpenSSL's
 * AES-128 in ECB mode with OpenSSL's own padding off, and returned as Base64. The JSON variant
 * serializes the object first. The try variant turns any exception into a log line and an empty
 * result.
 */
#include "vci/aestoken.h"

#include <openssl/evp.h>

#include <QJsonDocument>
#include <memory>
#include <stdexcept>

#include "core/log.h"

const QString kTokenKey = QStringLiteral("Tq4Wm8ZpLc2Ha7Ns");

namespace {

// Deleter for the unique_ptr, so the cipher context is freed on every throw path.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

QString encryptAes128Base64(const QString &source, const QString &key) {
  if (source.isEmpty() || key.isEmpty()) throw std::invalid_argument("Source or key is empty");
  QByteArray plain = source.toUtf8();
  QByteArray keyBytes = key.toUtf8();
  // Byte length, not character count: a 16-character key with non-ASCII characters fails here.
  if (keyBytes.size() != 16) throw std::invalid_argument("Key must be 16 bytes long");

  // PKCS#7: 1 to 16 bytes, each holding the count.
  int pad = 16 - plain.size() % 16;
  // Example: 20 bytes get 12 bytes of value 12 (32 in all); exactly 16 bytes get a whole extra
  // block of 16s.
  plain.append(pad, static_cast<char>(pad));

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                         reinterpret_cast<const unsigned char *>(keyBytes.constData()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    throw std::runtime_error("Failed to set AES encryption key");

  QByteArray cipher(plain.size(), '\0');
  int outLen = 0;
  // No final call is needed: padding is off and the input is whole blocks, so the update must
  // write all of it.
  if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(cipher.data()), &outLen,
                        reinterpret_cast<const unsigned char *>(plain.constData()), plain.size()) != 1 ||
      outLen != plain.size())
    throw std::runtime_error("AES encryption failed");
  return QString::fromLatin1(cipher.toBase64());
}

QString encryptJsonAes128Base64(const QJsonObject &object, const QString &key) {
  QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
  // The JSON text is cut at its first zero byte, if it has one.
  int zero = json.indexOf('\0');
  if (zero >= 0) json.truncate(zero);
  return encryptAes128Base64(QString::fromUtf8(json), key);
}

QString tryEncryptAes128Base64(const QString &source, const QString &key) {
  try {
    return encryptAes128Base64(source, key);
  } catch (const std::exception &e) {
    Log::instance().writeLog(QStringLiteral("Token not made: %1").arg(QString::fromUtf8(e.what())));
    return QString();
  }
}
