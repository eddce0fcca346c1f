// Page of the main window with a VCI: its serial number, firmware and driver versions with their
// update marks, the driver log switch and the feedback button.
import QtQuick 2.15
import QtQuick.Controls 2.15

Item {
    id: page
    objectName: "infoPage"
    property real dpiScale: 1
    function scaleSize(base) { return Math.round(base * dpiScale) }
    readonly property bool zh: mainwindow.languageflag === 1
    // The last update answers of the backend.
    property bool firmwareUpdate: false
    property bool driverUpdate: false
    signal openUpdate()
    signal openFeedback()
    signal openLogTips()

    Component.onCompleted: mainwindow.log_init()
    Connections {
        target: mainwindow
        function onVerUpdate(status) { page.firmwareUpdate = status }
        function onDllVerUpdate(status) { page.driverUpdate = status }
    }

    component RowLabel: Text {
        color: "#666666"
        font.pixelSize: page.scaleSize(14)
        width: page.scaleSize(130)
        elide: Text.ElideRight
    }
    // The VCI's and the driver's values, drawn as the characters they are.
    component RowValue: Text {
        textFormat: Text.PlainText
        color: "#1F2329"
        font.pixelSize: page.scaleSize(14)
    }
    component UpdateMark: Row {
        property string name
        spacing: page.scaleSize(4)
        Text { text: "*"; color: "#E5484D"; font.pixelSize: page.scaleSize(16); font.bold: true }
        Button {
            objectName: parent.name
            height: page.scaleSize(24)
            padding: page.scaleSize(4)
            text: page.zh ? "更新" : "Update"
            font.pixelSize: page.scaleSize(12)
            onClicked: page.openUpdate()
        }
    }

    Column {
        anchors { fill: parent; margins: scaleSize(20) }
        spacing: scaleSize(16)
        Row {
            height: scaleSize(24)
            RowLabel { text: "SN:"; anchors.verticalCenter: parent.verticalCenter }
            RowValue { objectName: "snText"; text: mainwindow.snshow; anchors.verticalCenter: parent.verticalCenter }
        }
        Row {
            height: scaleSize(24)
            spacing: scaleSize(6)
            RowLabel { text: page.zh ? "固件版本:" : "Firmware Version:"; anchors.verticalCenter: parent.verticalCenter }
            RowValue { objectName: "firmwareText"; text: mainwindow.vershow; anchors.verticalCenter: parent.verticalCenter }
            UpdateMark { name: "firmwareUpdateButton"; visible: page.firmwareUpdate; anchors.verticalCenter: parent.verticalCenter }
        }
        Row {
            height: scaleSize(24)
            spacing: scaleSize(6)
            RowLabel { text: page.zh ? "驱动版本:" : "Driver Version:"; anchors.verticalCenter: parent.verticalCenter }
            RowValue { objectName: "driverText"; text: mainwindow.dllvershow; anchors.verticalCenter: parent.verticalCenter }
            UpdateMark { name: "driverUpdateButton"; visible: page.driverUpdate; anchors.verticalCenter: parent.verticalCenter }
        }
        Row {
            height: scaleSize(24)
            spacing: scaleSize(6)
            RowLabel { text: page.zh ? "日志记录:" : "Log Record:"; anchors.verticalCenter: parent.verticalCenter }
            AbstractButton {
                objectName: "logSwitch"
                anchors.verticalCenter: parent.verticalCenter
                width: page.scaleSize(44)
                height: page.scaleSize(24)
                contentItem: Image {
                    objectName: "logSwitchImage"
                    source: mainwindow.logenabel === 1 ? "/img/turn_on.svg" : "/img/turn_off.svg"
                    sourceSize: Qt.size(page.scaleSize(44), page.scaleSize(24))
                }
                onClicked: mainwindow.set_ini_value(mainwindow.logenabel === 0 ? 1 : 0)
            }
            AbstractButton {
                objectName: "logHelpButton"
                anchors.verticalCenter: parent.verticalCenter
                width: page.scaleSize(20)
                height: page.scaleSize(20)
                contentItem: Text {
                    text: "?"
                    color: "#FFFFFF"
                    font.pixelSize: page.scaleSize(13)
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle { radius: width / 2; color: "#8A94A3" }
                onClicked: page.openLogTips()
            }
        }
    }

    Button {
        objectName: "feedbackButton"
        anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: scaleSize(18) }
        width: scaleSize(140)
        text: page.zh ? "反馈" : "Feedback"
        font.pixelSize: scaleSize(14)
        onClicked: page.openFeedback()
    }
}
