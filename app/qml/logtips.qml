// How to record and send a driver log: three steps and a close button.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15

Window {
    id: root
    objectName: "logtipsWindow"
    // The screen's dots per inch over 96, never below 1: where a logical pixel has fewer dots (a
    // large monitor, or Qt's own scale factor) the window keeps its designed size, as the style's
    // fonts do, instead of shrinking under its texts.
    property real dpiScale: Math.max(1, Screen.pixelDensity * 25.4 / 96)
    function scaleSize(base) { return Math.round(base * dpiScale) }
    readonly property bool zh: mainwindow.languageflag === 1

    width: scaleSize(420)
    // Tall enough for the steps in whatever font draws them (the bundled one may be missing).
    height: Math.max(scaleSize(300), bar.height + tips.contentHeight + tips.topPadding + tips.bottomPadding
                                     + closeButton.height + scaleSize(48))
    minimumWidth: width
    minimumHeight: height
    modality: Qt.ApplicationModal
    flags: Qt.Dialog | Qt.FramelessWindowHint
    title: zh ? "日志说明" : "Log help"
    color: "#FFFFFF"

    // The window colour, also in pictures taken of the content.
    Rectangle { anchors.fill: parent; color: root.color }

    Rectangle {
        id: bar
        width: parent.width
        height: scaleSize(40)
        color: "#0770EB"
        Text {
            anchors.left: parent.left
            anchors.leftMargin: scaleSize(14)
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            color: "#FFFFFF"
            font.family: "Source Han Sans CN"
            font.pixelSize: scaleSize(15)
            font.bold: true
        }
        MouseArea {
            anchors.fill: parent
            property point press
            onPressed: press = Qt.point(mouse.x, mouse.y)
            onPositionChanged: { root.x += mouse.x - press.x; root.y += mouse.y - press.y }
        }
    }

    TextArea {
        id: tips
        objectName: "tipsText"
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: closeButton.top
        anchors.margins: scaleSize(16)
        readOnly: true
        wrapMode: Text.WordWrap
        font.family: "Source Han Sans CN"
        font.pixelSize: scaleSize(14)
        color: "#333333"
        background: null
        text: root.zh
              ? "1. 在主界面点击日志记录开关，打开日志记录。\n\n"
                + "2. 关闭本程序，使用汽车厂商的诊断软件复现问题。\n\n"
                + "3. 重新打开本程序，进入反馈页面，打开日志列表，选择对应的日志并上传。"
              : "1. Switch the log recording on with the Log Record switch of the main window.\n\n"
                + "2. Close this application and reproduce the problem with the vehicle maker's diagnostic software.\n\n"
                + "3. Open this application again, go to Feedback, open the log list, choose the logs and upload them."
    }

    Button {
        id: closeButton
        objectName: "closeButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: scaleSize(16)
        text: "Close"
        onClicked: root.close()
    }
}
