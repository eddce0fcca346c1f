// The driver logs on this PC, newest first; the ticked ones become the report's chosen logs.
// Backend: the context object "Uploadlog".
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15

Window {
    id: root
    objectName: "loglistWindow"
    // The screen's dots per inch over 96, never below 1: where a logical pixel has fewer dots (a
    // large monitor, or Qt's own scale factor) the window keeps its designed size, as the style's
    // fonts do, instead of shrinking under its texts.
    property real dpiScale: Math.max(1, Screen.pixelDensity * 25.4 / 96)
    function scaleSize(base) { return Math.round(base * dpiScale) }
    readonly property bool zh: mainwindow.languageflag === 1

    width: scaleSize(560)
    height: scaleSize(420)
    minimumWidth: width
    minimumHeight: height
    modality: Qt.ApplicationModal
    flags: Qt.Dialog | Qt.FramelessWindowHint
    title: zh ? "日志列表" : "Log list"
    color: "#E9ECF0"

    ListModel { id: logModel }

    // Fills the list from the backend, ticking what is already chosen.
    function reload() {
        var chosen = {}
        var paths = Uploadlog.loglist_choose
        for (var i = 0; i < paths.length; ++i) {
            var p = String(paths[i])
            chosen[p.substring(p.lastIndexOf("/") + 1)] = true
        }
        logModel.clear()
        for (var j = 0; j < logs.length; ++j)
            logModel.append({ fileName: logs[j].fileName, time: logs[j].time, size: logs[j].size,
                              checked: chosen[logs[j].fileName] === true })
    }
    // The ticked names in list order.
    function tickedNames() {
        var names = []
        for (var i = 0; i < logModel.count; ++i)
            if (logModel.get(i).checked) names.push(logModel.get(i).fileName)
        return names
    }
    function confirm() {
        Uploadlog.processSelectedLogs(tickedNames())
        root.close()
    }

    // The backend's list, read again whenever it says the logs changed.
    readonly property var logs: Uploadlog.Logcheck
    onLogsChanged: reload()
    Component.onCompleted: { Uploadlog.open_loglistwidget(); reload() }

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

    Row {
        id: header
        anchors.top: bar.bottom
        anchors.topMargin: scaleSize(8)
        x: scaleSize(12)
        spacing: 0
        Text { width: scaleSize(44); text: "" }
        Text { width: scaleSize(250); text: root.zh ? "文件名" : "File name"; font.bold: true; font.pixelSize: scaleSize(13) }
        Text { width: scaleSize(150); text: root.zh ? "修改时间" : "Modified"; font.bold: true; font.pixelSize: scaleSize(13) }
        Text { width: scaleSize(90); text: root.zh ? "大小" : "Size"; font.bold: true; font.pixelSize: scaleSize(13) }
    }

    ListView {
        id: list
        objectName: "logList"
        anchors.top: header.bottom
        anchors.topMargin: scaleSize(6)
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: buttons.top
        anchors.margins: scaleSize(12)
        clip: true
        model: logModel
        ScrollBar.vertical: ScrollBar {}
        delegate: Rectangle {
            width: list.width
            height: scaleSize(32)
            color: index % 2 ? "#F5F7FA" : "#FFFFFF"
            Row {
                anchors.verticalCenter: parent.verticalCenter
                CheckBox {
                    objectName: "logCheck_" + model.fileName
                    width: scaleSize(44)
                    checked: model.checked
                    onToggled: logModel.setProperty(index, "checked", checked)
                }
                Text { objectName: "logFileName"; width: scaleSize(250); anchors.verticalCenter: parent.verticalCenter; text: model.fileName; textFormat: Text.PlainText; elide: Text.ElideMiddle; font.pixelSize: scaleSize(13) }
                Text { objectName: "logFileTime"; width: scaleSize(150); anchors.verticalCenter: parent.verticalCenter; text: model.time; textFormat: Text.PlainText; font.pixelSize: scaleSize(13) }
                Text { objectName: "logFileSize"; width: scaleSize(90); anchors.verticalCenter: parent.verticalCenter; text: model.size; textFormat: Text.PlainText; font.pixelSize: scaleSize(13) }
            }
        }
    }
    Text {
        objectName: "emptyText"
        anchors.centerIn: list
        visible: logModel.count === 0
        text: root.zh ? "没有日志文件" : "No log files"
        color: "#888888"
        font.pixelSize: scaleSize(14)
    }

    Row {
        id: buttons
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: scaleSize(12)
        spacing: scaleSize(10)
        Button { objectName: "cancelButton"; text: root.zh ? "取消" : "Cancel"; onClicked: root.close() }
        Button { objectName: "confirmButton"; text: root.zh ? "确定" : "Confirm"; onClicked: root.confirm() }
    }
}
