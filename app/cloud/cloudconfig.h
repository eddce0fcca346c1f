// Where the program finds the cloud and how long it waits for it.
//
// The gateway's scheme, host and port are a build setting (PELKO_CLOUD_GATEWAY); the
// environment variable PELKO_CLOUD_URL, when set, replaces them (test and staging runs). Every
// API request goes to that base with the path "/qorvinkelsvc/" and the request's own path.
// The storage base is the second build setting (PELKO_CLOUD_STORAGE): the address of the
// bucket that the pre-signed upload addresses point into, written into the log records.
#pragma once

#include <QString>
#include <QtGlobal>
#include <QUrl>

namespace CloudConfig {

// "scheme://host[:port]" without a trailing slash.
QString gatewayBase();
// gatewayBase() + "/qorvinkelsvc/" + path ("dev/dll", "file/getStsUploadUrl", ...).
QUrl apiUrl(const QString &path);
// The storage base, without a trailing slash.
QString storageBase();

// Time-outs: an API call may take 30 s in all; a download or upload may go 120 s without
// progress, and must end within transferDeadlineMs of its size however it progresses. A
// time-out ends the request as a network error.
int apiTimeoutMs();
int transferTimeoutMs();
// The slowest rate a transfer is given in all, in bytes a second.
qint64 floorRate();
// The whole time a transfer of that many bytes may take: the transfer time-out plus the bytes
// at the floor rate.
qint64 transferDeadlineMs(qint64 bytes);
// Tests shorten them; 0 or less restores the default.
void setApiTimeoutMs(int ms);
void setTransferTimeoutMs(int ms);
void setFloorRate(qint64 bytesPerSecond);

// How much the program takes from the cloud. A reply or download past its limit is abandoned
// as failed; an archive past one of the unpacking limits fails whole.
struct Limits {
  qint64 apiReply = qint64(1) << 20;        // an API reply (JSON)
  qint64 firmware = qint64(64) << 20;       // one firmware image
  qint64 driver = qint64(64) << 20;         // the driver library
  qint64 package = qint64(512) << 20;       // the program's package (an archive)
  qint64 unpackTotal = qint64(1) << 30;     // all entries of one archive, unpacked
  qint64 unpackEntry = qint64(512) << 20;   // one entry, unpacked
  int unpackRatio = 100;                    // unpacked to packed bytes of one entry...
  qint64 ratioFloor = qint64(1) << 20;      // ...once the entry has passed this size
};
Limits limits();
// Tests lower them; a default-made Limits restores the defaults.
void setLimits(const Limits &l);

}  // namespace CloudConfig
