// An icon button of a blue title bar.
import QtQuick 2.15
import QtQuick.Controls 2.15

AbstractButton {
    id: button
    property real dpiScale: 1
    property url source

    width: Math.round(32 * dpiScale)
    height: Math.round(28 * dpiScale)
    hoverEnabled: true
    opacity: enabled ? 1 : 0.4
    background: Rectangle {
        radius: Math.round(4 * button.dpiScale)
        color: button.down ? "#33000000" : button.hovered ? "#33FFFFFF" : "transparent"
    }
    contentItem: Image {
        source: button.source
        sourceSize: Qt.size(Math.round(20 * button.dpiScale), Math.round(20 * button.dpiScale))
        fillMode: Image.PreserveAspectFit
        horizontalAlignment: Image.AlignHCenter
        verticalAlignment: Image.AlignVCenter
    }
}
