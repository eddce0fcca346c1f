// One network of the WiFi window's list: its name and whether the PC is on it; expanded, the
// button that joins it or leaves it.
import QtQuick 2.15
import QtQuick.Controls 2.15

Rectangle {
    id: item
    objectName: "wifiItem"
    property string name: ""
    // The interface the window shows networks for: the one a disconnect leaves.
    property string interfaceName: ""
    property bool isConnected: false
    property bool expanded: false
    property real dpiScale: 1
    readonly property bool zh: mainwindow.languageflag === 1
    readonly property string connectTip: zh ? "连接到网络" : "connect to WIFI"
    readonly property string disconnectTip: zh ? "断开连接" : "Disconnect to WIFI"
    signal clicked()
    signal connectClicked()
    signal disconnectClicked()

    function scaleSize(base) { return Math.round(base * dpiScale) }

    width: ListView.view ? ListView.view.width : scaleSize(540)
    height: header.height + (expanded ? actions.height + scaleSize(8) : 0)
    radius: scaleSize(6)
    color: expanded ? "#EEF4FD" : "#FFFFFF"
    border.color: "#E1E5EB"

    Item {
        id: header
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: scaleSize(44)
        Text {
            objectName: "ssidText"
            anchors { left: parent.left; leftMargin: scaleSize(14); right: status.left; rightMargin: scaleSize(8)
                      verticalCenter: parent.verticalCenter }
            text: item.name
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: "Source Han Sans CN"
            font.pixelSize: scaleSize(14)
            color: "#1F2329"
        }
        Text {
            id: status
            objectName: "statusText"
            anchors { right: parent.right; rightMargin: scaleSize(14); verticalCenter: parent.verticalCenter }
            text: item.isConnected ? (item.zh ? "已连接" : "Connected") : (item.zh ? "未连接" : "Not connected")
            color: item.isConnected ? "#19A15F" : "#8A8F99"
            font.family: "Source Han Sans CN"
            font.pixelSize: scaleSize(12)
        }
        MouseArea {
            anchors.fill: parent
            onClicked: item.clicked()
        }
    }

    Item {
        id: actions
        anchors { left: parent.left; right: parent.right; top: header.bottom }
        height: scaleSize(36)
        visible: item.expanded
        Button {
            objectName: "connectButton"
            anchors { right: parent.right; rightMargin: scaleSize(14) }
            visible: !item.isConnected
            text: item.zh ? "连接" : "connect"
            ToolTip.visible: hovered
            ToolTip.text: item.connectTip
            onClicked: {
                item.connectClicked()
                mainwindow.wifi_connect_click(item.name)
            }
        }
        Button {
            objectName: "disconnectButton"
            anchors { right: parent.right; rightMargin: scaleSize(14) }
            visible: item.isConnected
            text: item.zh ? "断开连接" : "Disconnect"
            ToolTip.visible: hovered
            ToolTip.text: item.disconnectTip
            onClicked: {
                item.disconnectClicked()
                mainwindow.wifi_disconnect_click(item.interfaceName)
            }
        }
    }
}
