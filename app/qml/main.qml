// The main window: the link status, settings, minimise and close buttons in its title bar,
// the page of the link state below, the tray element and its menu, and the log-cache question.
// Backends: "mainwindow", "settings" and "Log"; the tray is the SystemTray element.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import SystemTray 1.0

Window {
    id: root
    objectName: "mainWindow"
    // The screen's dots per inch over 96, never below 1: where a logical pixel has fewer dots (a
    // large monitor, or Qt's own scale factor) the window keeps its designed size, as the style's
    // fonts do, instead of shrinking under its texts.
    property real dpiScale: Math.max(1, Screen.pixelDensity * 25.4 / 96)
    function scaleSize(base) { return Math.round(base * dpiScale) }
    function scaleFont(base) { return base * dpiScale }
    readonly property bool zh: mainwindow.languageflag === 1

    // A link that comes up after none lets the device controller resume once; none re-arms it.
    property bool linkArmed: true
    // The windows the buttons opened, by name, while they exist.
    property var windows: ({})
    property var trayMenu: null
    // The cache clearing was asked for here: its answer is shown here.
    property bool cleaningAsked: false

    property alias messageBox: dialogs.messageBox
    property alias confirmBox: dialogs.confirmBox
    property alias waitingBox: dialogs.waitingBox

    width: scaleSize(360)
    height: scaleSize(300)
    flags: Qt.Window | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowSystemMenuHint
    title: "PK-J2534 ToolBox"
    color: "#E9ECF0"
    visible: false  // the start-up places and shows it

    // The point where a window of that size stays inside the area, moved left or up as needed
    // (and right or down only when the area is smaller than the window).
    function keepInside(point, size, area) {
        var x = Math.max(area.x, Math.min(point.x, area.x + area.width - size.width))
        var y = Math.max(area.y, Math.min(point.y, area.y + area.height - size.height))
        return Qt.point(x, y)
    }
    function availableArea() {
        return Qt.rect(Screen.virtualX, Screen.virtualY, Screen.desktopAvailableWidth, Screen.desktopAvailableHeight)
    }
    function clampIntoScreen() {
        var p = keepInside(Qt.point(x, y), Qt.size(width, height), availableArea())
        x = p.x
        y = p.y
    }
    // A smaller desktop (a screen gone, a task bar moved) keeps the window in sight.
    readonly property int availableWidth: Screen.desktopAvailableWidth
    readonly property int availableHeight: Screen.desktopAvailableHeight
    onAvailableWidthChanged: clampIntoScreen()
    onAvailableHeightChanged: clampIntoScreen()

    function showMessage(title, content, onClosed) { return dialogs.showMessage(title, content, onClosed) }
    function showConfirmDialog(title, content, onConfirmed, onCancelled, options) {
        return dialogs.showConfirmDialog(title, content, onConfirmed, onCancelled, options)
    }
    function showWaiting(title, message) { return dialogs.showWaiting(title, message) }
    function hideWaiting() { dialogs.hideWaiting() }
    WindowDialogs { id: dialogs; host: root.contentItem; dpiScale: root.dpiScale }

    // Opens the window of that file, or shows the one this button opened before. The window is
    // destroyed when it closes and forgotten when it goes, so the next click makes a new one.
    function openWindow(name, file) {
        var w = windows[name]
        if (!w) {
            var component = Qt.createComponent(file)
            if (component.status !== Component.Ready) {
                Log.writeLog("Cannot open " + file + ": " + component.errorString())
                return null
            }
            w = component.createObject(root, { dpiScale: root.dpiScale })
            if (!w) return null
            windows[name] = w
            w.closing.connect(function(close) {
                if (close && !close.accepted) return
                root.forgetWindow(name, w)
                w.destroy()
            })
            w.Component.destruction.connect(function() { root.forgetWindow(name, w) })
        }
        w.show()
        w.raise()
        w.requestActivate()
        return w
    }
    function forgetWindow(name, w) {
        if (windows[name] === w) delete windows[name]
    }
    function openWifi() { return openWindow("wifi", "wificonnect.qml") }
    function openFeedback() { return openWindow("feedback", "uploadlog.qml") }

    function restore() {
        if (root.visibility === Window.Minimized) root.showNormal()
        root.show()
        root.raise()
        root.requestActivate()
    }

    // The tray menu at (px, py): a new one for each request, inside the available area.
    function openTrayMenu(px, py) {
        closeTrayMenu()
        var menu = Qt.createComponent("TrayMenuWindow.qml").createObject(null, { dpiScale: root.dpiScale })
        if (!menu) return null
        var p = keepInside(Qt.point(px, py), Qt.size(menu.width, menu.height), availableArea())
        menu.x = p.x
        menu.y = p.y
        menu.restoreClicked.connect(root.restore)
        menu.minimizeClicked.connect(function() { root.hide() })
        menu.feedbackClicked.connect(function() { root.restore(); root.openFeedback() })
        menu.quitClicked.connect(function() { Qt.quit() })
        menu.finished.connect(function() { if (root.trayMenu === menu) root.closeTrayMenu() })
        trayMenu = menu
        menu.show()
        menu.raise()
        menu.requestActivate()
        return menu
    }
    function closeTrayMenu() {
        if (!trayMenu) return
        var menu = trayMenu
        trayMenu = null
        // Hidden rather than closed: a close would wait while a modal window is open.
        menu.hide()
        menu.destroy()
    }
    onClosing: closeTrayMenu()

    onWidthChanged: Log.writeLog("Window width change: " + width + "px, screen " + Screen.width + "x" + Screen.height
                                 + ", dpiScale " + dpiScale)
    onHeightChanged: Log.writeLog("Window height change: " + height + "px, screen " + Screen.width + "x" + Screen.height
                                  + ", dpiScale " + dpiScale)

    Component.onCompleted: {
        Log.writeLog("Language flag: " + mainwindow.languageflag)
        mainwindow.logcache_check()
    }

    Connections {
        target: mainwindow
        function onStatusChanged() {
            var s = mainwindow.connectstatus
            if ((s === 1 || s === 2) && root.linkArmed) {
                root.linkArmed = false
                mainwindow.widgetclose()
            } else if (s === 0) {
                root.linkArmed = true
            }
            tray.setConnectionStatus(s)
        }
        function onDeleteLogCache() {
            root.showConfirmDialog(root.zh ? "提示" : "Tips",
                root.zh ? "系统检测到当前日志缓存超过2GB，请及时清理，以保证系统稳定运行。"
                        : "The system detects that the current log cache has exceeded 2 GB, please clear it in time to ensure stable operation of the system.",
                function() { root.cleaningAsked = true; settings.on_cache_clean_clicked() }, null,
                { confirmText: root.zh ? "确认" : "Confirm", cancelText: root.zh ? "取消" : "Cancel" })
        }
        function onCleanSuccess() { root.cleaned(true) }
        function onCleanFail() { root.cleaned(false) }
    }
    // The settings page clears the cache for this window's question too.
    Connections {
        target: settings
        enabled: root.cleaningAsked
        function onCleanSuccess() { root.cleaningAsked = false; root.cleaned(true) }
        function onCleanFail() { root.cleaningAsked = false; root.cleaned(false) }
    }
    function cleaned(ok) {
        if (ok) showMessage(zh ? "成功" : "Success", zh ? "已成功清除缓存!" : "The cache was cleared successfully!")
        else showMessage(zh ? "错误" : "Error", zh ? "清除缓存失败!" : "Failed to clear cache!")
    }

    SystemTray {
        id: tray
        objectName: "systemTray"
        Component.onCompleted: {
            setup()
            setConnectionStatus(mainwindow.connectstatus)
        }
        onRestoreRequested: root.restore()
        onContextMenuRequested: root.openTrayMenu(x, y)
    }

    // The window colour, also in pictures taken of the content.
    Rectangle { anchors.fill: parent; color: root.color }

    // Title bar
    Rectangle {
        id: titleBar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: scaleSize(40)
        color: "#0770EB"
        MouseArea {
            anchors.fill: parent
            property point press
            onPressed: press = Qt.point(mouse.x, mouse.y)
            onPositionChanged: { root.x += mouse.x - press.x; root.y += mouse.y - press.y }
        }
        Row {
            anchors { left: parent.left; leftMargin: scaleSize(8); verticalCenter: parent.verticalCenter }
            spacing: scaleSize(4)
            TitleButton {
                objectName: "statusButton"
                dpiScale: root.dpiScale
                source: mainwindow.connectstatus === 1 ? "/img/usb_on.svg"
                           : mainwindow.connectstatus === 2 ? "/img/wifi_on.svg" : "/img/not_on.svg"
                enabled: mainwindow.pagestatus !== 0
                onClicked: if (mainwindow.connectstatus !== 1) root.openWifi()
            }
            TitleButton {
                objectName: "settingsButton"
                dpiScale: root.dpiScale
                source: "/img/setting.svg"
                enabled: mainwindow.pagestatus !== 0
                onClicked: root.openWindow("settings", "Setting.qml")
            }
        }
        Text {
            anchors.centerIn: parent
            text: root.title
            color: "#FFFFFF"
            font.pixelSize: scaleSize(14)
            font.bold: true
        }
        Row {
            anchors { right: parent.right; rightMargin: scaleSize(8); verticalCenter: parent.verticalCenter }
            spacing: scaleSize(4)
            TitleButton {
                objectName: "minimizeButton"
                dpiScale: root.dpiScale
                source: "/img/minimize.svg"
                // Into the tray; without one, to the task bar, where the window can be found again.
                onClicked: tray.available ? root.hide() : root.showMinimized()
            }
            TitleButton {
                objectName: "mainCloseButton"
                dpiScale: root.dpiScale
                source: "/img/close_main.svg"
                onClicked: Qt.quit()
            }
        }
    }

    // The page of the link state.
    Loader {
        id: page
        objectName: "pageLoader"
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: parent.bottom }
        source: mainwindow.pagestatus === 1 ? "InfoPage.qml"
              : mainwindow.pagestatus === 2 ? "Disconnected.qml" : "Connecting.qml"
        onLoaded: item.dpiScale = Qt.binding(function() { return root.dpiScale })
    }
    Connections {
        target: page.item
        ignoreUnknownSignals: true
        function onOpenUpdate() { root.openWindow("update", "update.qml") }
        function onOpenFeedback() { root.openFeedback() }
        function onOpenLogTips() { root.openWindow("logtips", "logtips.qml") }
        function onOpenWifi() { root.openWifi() }
        function onOpenWire() { root.openWindow("wire", "Wire_tips.qml") }
    }
}
