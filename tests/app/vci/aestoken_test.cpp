// The cloud token and the serial-number scrambler. The expected texts and bytes were computed
// outside this code: the tokens with a command-line AES-128-ECB encryption, the scrambled bytes
// with a separate script of the scrambler's rule.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <random>
#include <stdexcept>
#include <vector>

#include "apptest.h"
#include "vci/aestoken.h"
#include "vci/comchannel.h"

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

std::string thrown(const QString &source, const QString &key) {
  try {
    encryptAes128Base64(source, key);
  } catch (const std::invalid_argument &e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::exception &e) {
    return std::string("other: ") + e.what();
  }
  return "nothing";
}

}  // namespace

TEST(AesToken, KnownVectors) {
  EXPECT_EQ(kTokenKey, QStringLiteral("Tq4Wm8ZpLc2Ha7Ns"));
  struct Case {
    QString source;
    const char *base64;
  };
  const Case cases[] = {
      {QStringLiteral("230500017"), "e1JrV5IrXkGk3FB2zTBRiA=="},
      // 16 bytes take a whole block of padding: 32 cipher bytes, 44 characters.
      {QStringLiteral("0123456789abcdef"), "6NRCzdjOj6PA0a0ASHfr9F+eFTDMpHos615ITJPBZxU="},
      {QStringLiteral("0123456789abcde"), "1fXnx8teKRr+iy6EoDe2SQ=="},
      {QString::fromUtf8("VCI-序列号"), "sW4VuReSfoCkJuhYvJzn5g=="},
  };
  for (const Case &c : cases) EXPECT_EQ(encryptAes128Base64(c.source, kTokenKey), QLatin1String(c.base64));

  QJsonObject o;
  o.insert(QStringLiteral("a"), 1);
  o.insert(QStringLiteral("b"), QStringLiteral("x"));
  EXPECT_EQ(encryptJsonAes128Base64(o, kTokenKey), QLatin1String("vl+bk4mGq/a7PTm7CKzhaA=="));
}

TEST(AesToken, MisuseThrowsAndTheWrapperDoesNot) {
  EXPECT_EQ(thrown(QString(), kTokenKey), "invalid_argument: Source or key is empty");
  EXPECT_EQ(thrown(QStringLiteral("x"), QString()), "invalid_argument: Source or key is empty");
  EXPECT_EQ(thrown(QStringLiteral("x"), QStringLiteral("Tq4Wm8ZpLc2Ha7Ns1")), "invalid_argument: Key must be 16 bytes long");
  EXPECT_EQ(thrown(QStringLiteral("x"), QString::fromUtf8("Tq4Wm8ZpLc2Ha7N数")), "invalid_argument: Key must be 16 bytes long");

  // An empty serial number: no token, a line in the file log, and the program goes on.
  EXPECT_TRUE(tryEncryptAes128Base64(QString(), kTokenKey).isEmpty());
  EXPECT_TRUE(apptest::fileLogLines().filter(QStringLiteral("Source or key is empty")).size() == 1);
  EXPECT_EQ(tryEncryptAes128Base64(QStringLiteral("230500017"), kTokenKey), QLatin1String("e1JrV5IrXkGk3FB2zTBRiA=="));
}

TEST(Scrambler, KnownVectors) {
  struct Case {
    quint32 key;
    QByteArray in;
    quint8 mode;
    QByteArray out;
  };
  const Case cases[] = {
      {0x01020304, hex("00"), 0, hex("04")},
      {0x01020304, hex("00"), 1, hex("FC")},
      {0xDEADBEEF, QByteArray("abc"), 0, hex("85 A9 BE")},
      {0xDEADBEEF, QByteArray("abc"), 1, hex("F2 57 CA")},
      {0xDEADBEEF, QByteArray(), 0, QByteArray()},
  };
  for (const Case &c : cases) {
    QByteArray b = c.in;
    ComChannel::scramble_bytes(c.key, reinterpret_cast<quint8 *>(b.data()), b.size(), c.mode);
    EXPECT_EQ(b.toHex(' '), c.out.toHex(' ')) << c.key;
  }
}

TEST(Scrambler, SerialNumberAsTheVciSendsIt) {
  // The VCI scrambles 15 serial bytes and the type byte with its two keys; the program undoes
  // the second key first.
  QByteArray wire = hex("5D C4 AE D0 2A D4 D5 F8 19 47 96 58 2B B0 29 BB");
  auto *p = reinterpret_cast<quint8 *>(wire.data());
  ComChannel::scramble_bytes(0x5E3A91C7, p, 16, 1);
  ComChannel::scramble_bytes(0x2B7D4F08, p, 16, 1);
  EXPECT_EQ(wire, QByteArray("PK2305000170001R"));
}

TEST(Scrambler, ModeOneUndoesModeZero) {
  std::mt19937 rng(20261212);
  for (int n = 0; n <= 40; ++n) {
    quint32 key = rng();
    std::vector<quint8> orig(static_cast<size_t>(n));
    for (auto &b : orig) b = static_cast<quint8>(rng());
    std::vector<quint8> b = orig;
    ComChannel::scramble_bytes(key, b.data(), n, 0);
    if (n == 1) {
      EXPECT_NE(b, orig);
    }
    ComChannel::scramble_bytes(key, b.data(), n, 1);
    EXPECT_EQ(b, orig) << n;
  }
}
