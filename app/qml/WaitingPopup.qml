// A wait the user cannot dismiss; the window closes it with hideWaiting().
import QtQuick 2.15
import QtQuick.Controls 2.15

Popup {
    id: box
    objectName: "waitingPopup"
    property string title: "请稍候"
    property string message: "正在处理中..."
    property real dpiScale: 1

    function scaleSize(base) { return Math.round(base * dpiScale) }

    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    // Narrower inside a small window (the main window is 360 wide), so that it is never cut.
    width: Math.min(scaleSize(320), parent ? parent.width - scaleSize(16) : scaleSize(320))
    padding: scaleSize(16)
    background: Rectangle { radius: scaleSize(8); color: "#FFFFFF"; border.color: "#D0D5DC" }

    contentItem: Column {
        spacing: scaleSize(12)
        Text {
            objectName: "messageTitle"
            text: box.title
            textFormat: Text.PlainText
            font.family: "Source Han Sans CN"
            font.pixelSize: scaleSize(16)
            font.bold: true
        }
        Row {
            id: line
            spacing: scaleSize(10)
            BusyIndicator {
                id: spinner
                anchors.verticalCenter: parent.verticalCenter
                running: box.visible
                width: scaleSize(28)
                height: scaleSize(28)
            }
            // A long message wraps inside the box, which grows to hold it.
            Text {
                objectName: "messageContent"
                anchors.verticalCenter: parent.verticalCenter
                width: box.availableWidth - spinner.width - line.spacing
                text: box.message
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.family: "Source Han Sans CN"
                font.pixelSize: scaleSize(14)
            }
        }
    }
}
