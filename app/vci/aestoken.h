// The token of the cloud requests: the Base64 text of a text's AES-128 encryption (ECB,
// PKCS#7 padding) under a 16-byte key.
#pragma once

#include <QJsonObject>
#include <QString>

// The key of the cloud tokens.
extern const QString kTokenKey;

// Throws std::invalid_argument "Source or key is empty" or "Key must be 16 bytes long", and
// std::runtime_error "Failed to set AES encryption key".
QString encryptAes128Base64(const QString &source, const QString &key);
// The same over the object's compact JSON text.
QString encryptJsonAes128Base64(const QJsonObject &object, const QString &key);

// For callers in slots and tasks: never throws. An empty text when no token could be made
// (an empty serial number, say), with the reason in the file log; the caller then skips the
// request that needed it.
QString tryEncryptAes128Base64(const QString &source, const QString &key);
