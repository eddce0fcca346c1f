// How to connect the VCI by cable: five steps.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15

Window {
    id: root
    objectName: "wireTipsWindow"
    // The screen's dots per inch over 96, never below 1: where a logical pixel has fewer dots (a
    // large monitor, or Qt's own scale factor) the window keeps its designed size, as the style's
    // fonts do, instead of shrinking under its texts.
    property real dpiScale: Math.max(1, Screen.pixelDensity * 25.4 / 96)
    function scaleSize(base) { return Math.round(base * dpiScale) }
    readonly property bool zh: mainwindow.languageflag === 1

    width: scaleSize(600)
    height: scaleSize(500)
    x: Screen.virtualX + (Screen.width - width) / 2
    y: Screen.virtualY + (Screen.height - height) / 2
    modality: Qt.ApplicationModal
    flags: Qt.Dialog | Qt.FramelessWindowHint
    title: "Wire Connect"
    color: "#FFFFFF"

    Shortcut { sequence: "Esc"; onActivated: root.close() }

    // The window colour, also in pictures taken of the content.
    Rectangle { anchors.fill: parent; color: root.color }

    Rectangle {
        id: bar
        width: parent.width
        height: scaleSize(40)
        color: "#0770EB"
        Text {
            anchors { left: parent.left; leftMargin: scaleSize(14); verticalCenter: parent.verticalCenter }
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
        TitleButton {
            objectName: "closeButton"
            anchors { right: parent.right; rightMargin: scaleSize(8); verticalCenter: parent.verticalCenter }
            dpiScale: root.dpiScale
            source: "/img/close_main.svg"
            onClicked: root.close()
        }
    }

    Column {
        anchors { top: bar.bottom; left: parent.left; right: parent.right; margins: scaleSize(24) }
        spacing: scaleSize(18)
        Text {
            objectName: "headingText"
            text: root.zh ? "有线连接" : "Wire Connect"
            color: "#1F2329"
            font.family: "Source Han Sans CN"
            font.pixelSize: scaleSize(20)
            font.bold: true
        }
        Text {
            objectName: "stepsText"
            width: parent.width
            wrapMode: Text.WordWrap
            color: "#333333"
            font.family: "Source Han Sans CN"
            font.pixelSize: scaleSize(15)
            text: root.zh
                  ? "1、在打开软件前先将原厂诊断软件关闭\n\n2、在电脑端打开 PK-J2534 驱动应用软件\n\n3、给下位机(VCI)设备上电\n\n4、用连接线连上电脑和下位机（VCI）\n\n5、自动检测并提示有线连接成功"
                  : "1. Close the factory diagnostic software before opening the software\n\n2. Open PK-J2534 application on your PC\n\n3. Power on the VCI\n\n4. Connect the PC and VCI with a cable\n\n5. The application will automatically establish communication"
        }
    }
}
