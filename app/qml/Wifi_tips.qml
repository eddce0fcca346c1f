// How to reach the VCI over WiFi: a read-only help window.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15

Window {
    id: root
    objectName: "wifiTipsWindow"
    property real dpiScale: 1
    function scaleSize(base) { return Math.round(base * dpiScale) }
    readonly property bool zh: mainwindow.languageflag === 1
    readonly property var steps: zh ? [
        "请先关闭原厂诊断软件。",
        "打开 PK-J2534 应用程序。",
        "给 VCI 上电。",
        "在 WiFi 列表中选择以 VCI 序列号命名的网络。",
        "应用程序随后会自动连接。",
        "如果列表中没有 VCI 的网络，请点击任务栏的网络图标刷新网络列表。",
        "如果 VCI 已连接但工具显示未连接，请忘记该网络，重启设备和工具后重新连接。"
    ] : [
        "Close the factory diagnostic software first.",
        "Open the PK-J2534 application.",
        "Power the VCI.",
        "In the WiFi list, pick the network named after the VCI's serial number.",
        "The application then connects by itself.",
        "If the VCI's network is missing, refresh the network list from the network icon on the taskbar.",
        "If the VCI is connected but the tool says it is not, forget the network, restart the device and the tool, and connect again."
    ]

    width: scaleSize(520)
    height: scaleSize(460)
    minimumWidth: width
    minimumHeight: height
    flags: Qt.Dialog | Qt.FramelessWindowHint
    title: zh ? "WIFI 连接" : "WIFI Connect"
    color: "#FFFFFF"

    Shortcut { sequence: "Esc"; onActivated: root.close() }

    // The window's colour, also in pictures of its content.
    Rectangle { anchors.fill: parent; color: root.color }

    Rectangle {
        id: titleBar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: scaleSize(40)
        color: "#0770EB"
        Text {
            objectName: "tipsTitle"
            anchors { left: parent.left; leftMargin: scaleSize(16); verticalCenter: parent.verticalCenter }
            text: root.title
            color: "#FFFFFF"
            font.pixelSize: scaleSize(16)
            font.family: "Source Han Sans CN"
        }
        Button {
            objectName: "tipsCloseButton"
            anchors { right: parent.right; rightMargin: scaleSize(8); verticalCenter: parent.verticalCenter }
            width: scaleSize(32); height: scaleSize(28)
            text: "✕"
            padding: 0  // the mark fits the small button at every scale only without the style's padding
            onClicked: root.close()
        }
    }

    Flickable {
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: parent.bottom; margins: scaleSize(20) }
        contentHeight: body.height
        clip: true
        Column {
            id: body
            width: parent.width
            spacing: scaleSize(10)
            Text {
                objectName: "tipsHeading"
                text: root.zh ? "Wifi连接" : "Connect via Wi-Fi"
                font.family: "Source Han Sans CN"
                font.pixelSize: scaleSize(18)
                font.bold: true
                color: "#1F2329"
            }
            Repeater {
                model: root.steps
                Text {
                    objectName: "tipsStep"
                    width: body.width
                    text: (index + 1) + ". " + modelData
                    wrapMode: Text.WordWrap
                    font.family: "Source Han Sans CN"
                    font.pixelSize: scaleSize(14)
                    color: "#333333"
                }
            }
            Text {
                objectName: "tipsNote"
                width: body.width
                text: root.zh ? "注意：如果电脑在此期间需要连接互联网，请使用 Dongle 连接方式。"
                              : "Note: when the PC needs the Internet meanwhile, use the dongle connection."
                wrapMode: Text.WordWrap
                font.family: "Source Han Sans CN"
                font.pixelSize: scaleSize(13)
                color: "#D9822B"
            }
        }
    }
}
