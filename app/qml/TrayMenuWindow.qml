// The tray icon's menu: bring the main window back, hide it, give feedback or quit. It is done
// with after a choice and when it loses the focus; the main window builds a new one for each
// request and removes it.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15

Window {
    id: root
    objectName: "trayMenu"
    property real dpiScale: 1
    function scaleSize(base) { return Math.round(base * dpiScale) }
    readonly property bool zh: mainwindow.languageflag === 1
    property bool wasActive: false
    signal restoreClicked()
    signal minimizeClicked()
    signal feedbackClicked()
    signal quitClicked()
    // The menu is done with: a choice was made or it lost the focus.
    signal finished()

    width: scaleSize(160)
    height: entries.height + 2 * scaleSize(6)
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "#FFFFFF"

    onActiveChanged: {
        if (active) wasActive = true
        else if (wasActive && visible) finished()
    }

    function choose(name) {
        finished()
        if (name === "trayRestore") restoreClicked()
        else if (name === "trayMinimize") minimizeClicked()
        else if (name === "trayFeedback") feedbackClicked()
        else if (name === "trayQuit") quitClicked()
    }

    // The window colour, also in pictures taken of the content.
    Rectangle { anchors.fill: parent; color: root.color; border.color: "#D0D5DC" }

    Column {
        id: entries
        x: scaleSize(6)
        y: scaleSize(6)
        width: root.width - 2 * x
        Repeater {
            model: [
                { name: "trayRestore", zh: "恢复窗口", en: "Recovery window" },
                { name: "trayMinimize", zh: "最小化", en: "minimize" },
                { name: "trayFeedback", zh: "反馈", en: "Feedback" },
                { name: "trayQuit", zh: "退出程序", en: "Quit" }
            ]
            delegate: ItemDelegate {
                objectName: modelData.name
                width: entries.width
                height: root.scaleSize(32)
                text: root.zh ? modelData.zh : modelData.en
                font.pixelSize: root.scaleSize(13)
                font.family: "Source Han Sans CN"
                onClicked: root.choose(modelData.name)
            }
        }
    }
}
