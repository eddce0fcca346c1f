// Page of the main window while the first link result is awaited.
import QtQuick 2.15

Item {
    id: page
    objectName: "connectingPage"
    property real dpiScale: 1
    function scaleSize(base) { return Math.round(base * dpiScale) }

    Column {
        anchors.centerIn: parent
        spacing: scaleSize(16)
        AnimatedImage {
            id: spinner
            objectName: "connectingAnimation"
            anchors.horizontalCenter: parent.horizontalCenter
            width: scaleSize(48)
            height: scaleSize(48)
            source: "/img/loadinggif2.gif"
            playing: true
        }
        Text {
            objectName: "connectingText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Connecting…."
            color: "#333333"
            font.pixelSize: scaleSize(16)
        }
    }
    // Starts the animation over every second.
    Timer {
        interval: 1000
        repeat: true
        running: true
        onTriggered: { spinner.currentFrame = 0; spinner.playing = true }
    }
}
