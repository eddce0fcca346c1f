// One message with one button; the window that opens it destroys it when it closes.
import QtQuick 2.15
import QtQuick.Controls 2.15

Popup {
    id: box
    objectName: "messageBox"
    property string title: ""
    property string content: ""
    property real dpiScale: 1
    readonly property bool zh: typeof mainwindow !== "undefined" && mainwindow.languageflag === 1
    signal confirmed()

    function scaleSize(base) { return Math.round(base * dpiScale) }

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    // Narrower inside a small window (the main window is 360 wide), so that it is never cut.
    width: Math.min(scaleSize(360), parent ? parent.width - scaleSize(16) : scaleSize(360))
    padding: scaleSize(16)
    background: Rectangle { radius: scaleSize(8); color: "#FFFFFF"; border.color: "#D0D5DC" }

    contentItem: Column {
        spacing: scaleSize(14)
        Text {
            objectName: "messageTitle"
            text: box.title
            textFormat: Text.PlainText
            font.family: "Source Han Sans CN"
            font.pixelSize: scaleSize(16)
            font.bold: true
            color: "#1F2329"
        }
        Text {
            objectName: "messageContent"
            width: box.availableWidth
            text: box.content
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: "Source Han Sans CN"
            font.pixelSize: scaleSize(14)
            color: "#333333"
        }
        Button {
            objectName: "messageOk"
            anchors.right: parent.right
            text: box.zh ? "确定" : "OK"
            onClicked: { box.confirmed(); box.close() }
        }
    }
}
