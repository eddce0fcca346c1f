// Page of the main window without a VCI: a new connection attempt, the WiFi window and the
// wired-connection help.
import QtQuick 2.15
import QtQuick.Controls 2.15

Item {
    id: page
    objectName: "disconnectedPage"
    property real dpiScale: 1
    function scaleSize(base) { return Math.round(base * dpiScale) }
    readonly property bool zh: mainwindow.languageflag === 1
    signal openWifi()
    signal openWire()

    Column {
        anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: scaleSize(18) }
        spacing: scaleSize(10)
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: "/img/new_ununited11.svg"
            sourceSize: Qt.size(scaleSize(160), scaleSize(110))
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: scaleSize(6)
            Text {
                objectName: "disconnectedText"
                anchors.verticalCenter: parent.verticalCenter
                text: page.zh ? "设备未连接" : "Device Not Connected"
                color: "#333333"
                font.pixelSize: scaleSize(15)
            }
            AbstractButton {
                objectName: "refreshButton"
                anchors.verticalCenter: parent.verticalCenter
                width: scaleSize(24)
                height: scaleSize(24)
                contentItem: Image { source: "/img/refresh.svg"; sourceSize: Qt.size(page.scaleSize(20), page.scaleSize(20)) }
                onClicked: {
                    mainwindow.tryconnect()
                    connecting.restart()
                }
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: scaleSize(16)
            Button {
                objectName: "wifiButton"
                width: scaleSize(110)
                text: "WiFi"
                onClicked: page.openWifi()
            }
            Button {
                objectName: "wireButton"
                width: scaleSize(110)
                text: "Wire"
                onClicked: page.openWire()
            }
        }
    }

    // Covers the page while a connection attempt runs.
    Timer { id: connecting; interval: 10000 }
    Rectangle {
        objectName: "connectingOverlay"
        anchors.fill: parent
        visible: connecting.running
        color: "#CCFFFFFF"
        MouseArea { anchors.fill: parent }  // nothing beneath reacts meanwhile
        Column {
            anchors.centerIn: parent
            spacing: scaleSize(10)
            BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible }
            Text { text: page.zh ? "连接中..." : "Connecting..."; font.pixelSize: scaleSize(14); color: "#333333" }
        }
    }
}
