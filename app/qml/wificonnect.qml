// The WiFi window: the PC's wireless interfaces, the networks the chosen one hears, joining the
// VCI's network and leaving it. Backend: the context object "mainwindow".
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15

Window {
    id: root
    objectName: "wifiWindow"
    // The screen's dots per inch over 96, never below 1: where a logical pixel has fewer dots (a
    // large monitor, or Qt's own scale factor) the window keeps its designed size, as the style's
    // fonts do, instead of shrinking under its texts.
    property real dpiScale: Math.max(1, Screen.pixelDensity * 25.4 / 96)
    function scaleSize(base) { return Math.round(base * dpiScale) }
    readonly property bool zh: mainwindow.languageflag === 1
    property string currentInterface: ""
    property int expandedIndex: -1
    // The overlay stays while a join runs (the backend ends it) or while the window refreshes.
    property bool joinLoading: false
    property bool refreshLoading: false
    readonly property bool loading: joinLoading || refreshLoading
    // The refresh waits for the system after the refresh button and after a disconnect.
    property int refreshDelay: 2000
    property int disconnectRefreshDelay: 5000
    property var messageBox: null
    property var confirmBox: null
    property var tipsWindow: null

    width: scaleSize(600)
    height: scaleSize(500)
    minimumWidth: width
    minimumHeight: height
    x: Screen.virtualX + (Screen.width - width) / 2
    y: Screen.virtualY + (Screen.height - height) / 2
    modality: Qt.ApplicationModal
    flags: Qt.Dialog | Qt.FramelessWindowHint
    title: "WiFi"
    color: "#E9ECF0"

    Component.onCompleted: mainwindow.wificonnect_init()
    Shortcut { sequence: "Esc"; onActivated: root.close() }

    // The message of a status of the join.
    function statusTitle(status) {
        if (status === 1 || status === 6) return zh ? "提示" : "Tips"
        if (status === 0 || (status >= 2 && status <= 4)) return zh ? "错误" : "Error"
        return zh ? "错误" : "error"
    }
    function statusText(status) {
        switch (status) {
        case 0: return zh ? "扫描无线接口失败。" : "Failed to scan wireless interfaces."
        case 1: return zh ? "已经连接到该WiFi" : "Already connected to that WiFi."
        case 2: return zh ? "未找到有效的无线接口。" : "No valid wireless interface found."
        case 3: return zh ? "扫描可用 WiFi 网络失败。" : "Failed to scan available WiFi networks."
        case 4: return zh ? "输入的 SSID 未在可用 WiFi 列表中找到。" : "The entered SSID was not found in the available WiFi list."
        case 5: return zh ? "断开当前 WiFi 失败请先手动断开" : "Disconnecting the current WiFi fails,please manually disconnect the WiFi"
        case 6: return zh ? "连接 WiFi 完成" : "Connecting to WiFi is done!"
        default: return zh ? "未能连接到目标 SSID 或连接未激活" : "Failed to connect to the target SSID or connection was not activated"
        }
    }

    function showMessage(title, content) {
        if (messageBox) { messageBox.close(); messageBox.destroy() }
        messageBox = Qt.createComponent("MessageBox.qml").createObject(root.contentItem,
                         { title: title, content: content, dpiScale: root.dpiScale })
        messageBox.open()
    }
    function askForLocation() {
        if (confirmBox) { confirmBox.close(); confirmBox.destroy() }
        confirmBox = Qt.createComponent("TwoButtonMessageBox.qml").createObject(root.contentItem, {
            title: zh ? "提示" : "Tips",
            content: zh ? "请在“隐私和安全设置”中的“位置”页上启用位置服务以获取wifi连接权限"
                        : "Please enable location services on the Location page in Privacy & Security Settings to get WiFi connection permissions",
            confirmText: zh ? "确认" : "Confirm",
            cancelText: zh ? "取消" : "Cancel",
            dpiScale: root.dpiScale })
        confirmBox.confirmed.connect(function() { mainwindow.openLocationfunc(); root.close() })
        confirmBox.cancelled.connect(function() { root.close() })
        confirmBox.open()
    }

    function chooseInterface(name) {
        currentInterface = name
        mainwindow.getwifi_interfaces(name)
    }
    // The list again for the interface shown.
    function refresh() {
        expandedIndex = -1
        if (currentInterface !== "") mainwindow.getwifi_interfaces(currentInterface)
    }

    Connections {
        target: mainwindow
        function onShowWifiLoading() { root.joinLoading = true }
        function onHideWifiLoading() { root.joinLoading = false }
        function onShowWifiBox(status) {
            root.joinLoading = false
            root.showMessage(root.statusTitle(status), root.statusText(status))
            if (status === 6) root.refresh()
        }
        function onCheckLocation() { root.askForLocation() }
        function onWifiConnectFinish() { root.refresh() }
    }

    Timer {
        id: refreshTimer
        interval: root.refreshDelay
        onTriggered: {
            mainwindow.check_wifiinterfaces()
            root.refresh()
            root.refreshLoading = false
        }
    }
    Timer {
        id: disconnectTimer
        interval: root.disconnectRefreshDelay
        onTriggered: {
            root.refresh()
            root.refreshLoading = false
        }
    }

    // The window's colour, also in pictures of its content.
    Rectangle { anchors.fill: parent; color: root.color }

    // Title bar
    Rectangle {
        id: titleBar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: scaleSize(40)
        color: "#0770EB"
        Text {
            objectName: "titleText"
            anchors { left: parent.left; leftMargin: scaleSize(16); verticalCenter: parent.verticalCenter }
            text: root.title
            color: "#FFFFFF"
            font.pixelSize: scaleSize(16)
            font.family: "Source Han Sans CN"
        }
        MouseArea {
            anchors.fill: parent
            property point press
            onPressed: press = Qt.point(mouse.x, mouse.y)
            onPositionChanged: { root.x += mouse.x - press.x; root.y += mouse.y - press.y }
        }
        Row {
            anchors { right: parent.right; rightMargin: scaleSize(8); verticalCenter: parent.verticalCenter }
            spacing: scaleSize(6)
            Button {
                objectName: "tipsButton"
                width: scaleSize(32); height: scaleSize(28)
                text: "?"
                // One help window at a time, destroyed when it closes.
                onClicked: {
                    if (!root.tipsWindow) {
                        var tips = Qt.createComponent("Wifi_tips.qml").createObject(root, { dpiScale: root.dpiScale })
                        if (!tips) return
                        tips.closing.connect(function() {
                            if (root.tipsWindow === tips) root.tipsWindow = null
                            tips.destroy()
                        })
                        root.tipsWindow = tips
                    }
                    root.tipsWindow.show()
                    root.tipsWindow.raise()
                }
            }
            Button {
                objectName: "closeButton"
                width: scaleSize(32); height: scaleSize(28)
                text: "✕"
                padding: 0  // the mark fits the small button at every scale only without the style's padding
                onClicked: root.close()
            }
        }
    }

    Column {
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: parent.bottom; margins: scaleSize(16) }
        spacing: scaleSize(12)

        Row {
            spacing: scaleSize(10)
            ComboBox {
                id: interfaceBox
                objectName: "interfaceBox"
                width: scaleSize(420)
                model: mainwindow.interfaces
                displayText: count === 0 ? (root.zh ? "当前没有可用网卡" : "No available network cards") : currentText
                delegate: ItemDelegate {
                    width: ListView.view.width
                    highlighted: interfaceBox.highlightedIndex === index
                    contentItem: Text {
                        objectName: "interfaceOption"
                        text: modelData
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        verticalAlignment: Text.AlignVCenter
                        font: interfaceBox.font
                    }
                }
                onActivated: root.chooseInterface(textAt(index))
                // The list's first entry is the interface the system chose: shown at once.
                onModelChanged: Qt.callLater(function() {
                    if (count > 0 && currentIndex >= 0 && textAt(currentIndex) !== root.currentInterface)
                        root.chooseInterface(textAt(currentIndex))
                })
            }
            Button {
                objectName: "refreshButton"
                width: scaleSize(40); height: interfaceBox.height
                enabled: !root.refreshLoading
                contentItem: Text {
                    text: "⟳"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.pixelSize: scaleSize(18)
                    color: "#0770EB"
                    RotationAnimation on rotation {
                        running: root.refreshLoading
                        loops: Animation.Infinite
                        from: 0; to: 360; duration: 1000
                    }
                }
                onClicked: {
                    root.refreshLoading = true
                    refreshTimer.start()
                }
            }
        }

        Text {
            objectName: "listHeader"
            text: (root.zh ? "可用 WiFi 网络 (" : "WiFi network available (") + mainwindow.wifilist.length + ")"
            font.family: "Source Han Sans CN"
            font.pixelSize: scaleSize(14)
            color: "#333333"
        }

        ListView {
            id: list
            objectName: "wifiList"
            width: parent.width
            height: parent.height - y
            clip: true
            spacing: scaleSize(6)
            model: mainwindow.wifilist
            delegate: WifiItem {
                name: modelData
                interfaceName: root.currentInterface
                isConnected: mainwindow.check_wifi_isconnected(modelData)
                expanded: root.expandedIndex === index
                dpiScale: root.dpiScale
                onClicked: root.expandedIndex = expanded ? -1 : index
                onConnectClicked: root.joinLoading = true
                onDisconnectClicked: {
                    root.refreshLoading = true
                    disconnectTimer.start()
                }
            }
        }
    }

    // Loading overlay: takes the clicks while shown.
    Rectangle {
        objectName: "loadingOverlay"
        anchors.fill: parent
        visible: root.loading
        color: "#66000000"
        MouseArea { anchors.fill: parent; hoverEnabled: true }
        BusyIndicator {
            anchors.centerIn: parent
            running: parent.visible
            width: scaleSize(56); height: scaleSize(56)
        }
    }
}
