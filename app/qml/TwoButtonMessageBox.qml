// A question with a confirm and a cancel button.
import QtQuick 2.15
import QtQuick.Controls 2.15

Popup {
    id: box
    objectName: "twoButtonMessageBox"
    property string title: ""
    property string content: ""
    property real dpiScale: 1
    readonly property bool zh: typeof mainwindow !== "undefined" && mainwindow.languageflag === 1
    property string confirmText: zh ? "确定" : "confirm"
    property string cancelText: zh ? "取消" : "cancel"
    property color confirmButtonBackground: "#0770EB"
    property color cancelButtonBackground: "#E9ECF0"
    property color confirmButtonTextColor: "#FFFFFF"
    property color cancelButtonTextColor: "#333333"
    signal confirmed()
    signal cancelled()

    function scaleSize(base) { return Math.round(base * dpiScale) }

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    // Narrower inside a small window (the main window is 360 wide), so that it is never cut.
    width: Math.min(scaleSize(380), parent ? parent.width - scaleSize(16) : scaleSize(380))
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
        Row {
            anchors.right: parent.right
            spacing: scaleSize(10)
            Button {
                objectName: "cancelButton"
                text: box.cancelText
                contentItem: Text { text: parent.text; color: box.cancelButtonTextColor; horizontalAlignment: Text.AlignHCenter }
                background: Rectangle { radius: scaleSize(4); color: box.cancelButtonBackground }
                onClicked: { box.cancelled(); box.close() }
            }
            Button {
                objectName: "confirmButton"
                text: box.confirmText
                contentItem: Text { text: parent.text; color: box.confirmButtonTextColor; horizontalAlignment: Text.AlignHCenter }
                background: Rectangle { radius: scaleSize(4); color: box.confirmButtonBackground }
                onClicked: { box.confirmed(); box.close() }
            }
        }
    }
}
