// Where the program finds the cloud and how long it waits for it.
//
// The gateway's scheme, host and port are a build setting (PELKO_CLOUD_GATEWAY); the
// environment variable PELKO_CLOUD_URL, when set, replaces them (test and staging runs). Every
// API request goes to that base with the path "/qorvinkelsvc/" and the request's own path.
// The storage base is the second build setting (PELKO_CLOUD_STORAGE): the address of the
// bucket that the pre-signed upload addresses point into, written into the log records.
#pragma once

#include <QString>
#include <QUrl>

namespace CloudConfig {

// "scheme://host[:port]" without a trailing slash.
QString gatewayBase();
// gatewayBase() + "/qorvinkelsvc/" + path ("dev/dll", "file/getStsUploadUrl", ...).
QUrl apiUrl(const QString &path);
// The storage base, without a trailing slash.
QString storageBase();

// Time-outs: an API call may take 30 s in all; a download or upload may go 120 s without
// progress. A time-out ends the request as a network error.
int apiTimeoutMs();
int transferTimeoutMs();
// Tests shorten them; 0 or less restores the default.
void setApiTimeoutMs(int ms);
void setTransferTimeoutMs(int ms);

}  // namespace CloudConfig
