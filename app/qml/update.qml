// The Upgrade Center: firmware files for the connected VCI with their release notes and the
// flash, and the install of the fetched driver. Backend: the context object "updatefirmware".
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15

Window {
    id: root
    objectName: "updateWindow"
    // The screen's dots per inch over 96, never below 1: where a logical pixel has fewer dots (a
    // large monitor, or Qt's own scale factor) the window keeps its designed size, as the style's
    // fonts do, instead of shrinking under its texts.
    property real dpiScale: Math.max(1, Screen.pixelDensity * 25.4 / 96)
    function scaleSize(base) { return Math.round(base * dpiScale) }
    function scaleFont(base) { return base * dpiScale }
    readonly property bool zh: mainwindow.languageflag === 1
    // A flash or a driver install is under way: the buttons, Esc and the close wait for its end.
    property bool busy: false
    property string selectedPath: ""
    property string selectedVersion: ""
    property var messageBox: null
    property var confirmBox: null
    property var waitingBox: null

    width: scaleSize(760)
    height: scaleSize(480)
    minimumWidth: width
    minimumHeight: height
    modality: Qt.ApplicationModal
    flags: Qt.Dialog | Qt.FramelessWindowHint
    title: zh ? "升级中心" : "Upgrade Center"
    color: "#E9ECF0"

    // Kept in front while open.
    onActiveChanged: if (!active && visible) { raise(); requestActivate() }
    Shortcut { objectName: "escShortcut"; sequence: "Esc"; enabled: !root.busy; onActivated: root.close() }
    Component.onCompleted: updatefirmware.update_init()
    onClosing: function(close) {
        if (root.busy) { close.accepted = false; return }
        updatefirmware.update_close()
    }

    function showMessage(title, content, onClosed) {
        if (messageBox) { messageBox.close(); messageBox.destroy() }
        var box = Qt.createComponent("MessageBox.qml").createObject(root.contentItem,
                      { title: title, content: content, dpiScale: root.dpiScale })
        box.confirmed.connect(function() { if (onClosed) onClosed() })
        box.closed.connect(function() { if (root) root.busy = false })
        messageBox = box
        box.open()
        return box
    }
    function showConfirmDialog(title, content, onConfirmed, onCancelled, options) {
        if (confirmBox) { confirmBox.close(); confirmBox.destroy() }
        var props = { title: title, content: content, dpiScale: root.dpiScale }
        if (options) for (var k in options) props[k] = options[k]
        confirmBox = Qt.createComponent("TwoButtonMessageBox.qml").createObject(root.contentItem, props)
        if (onConfirmed) confirmBox.confirmed.connect(onConfirmed)
        if (onCancelled) confirmBox.cancelled.connect(onCancelled)
        confirmBox.open()
        return confirmBox
    }
    function showWaiting(title, message) {
        hideWaiting()
        var props = { dpiScale: root.dpiScale }
        if (title) props.title = title
        if (message) props.message = message
        waitingBox = Qt.createComponent("WaitingPopup.qml").createObject(root.contentItem, props)
        waitingBox.open()
        return waitingBox
    }
    function hideWaiting() {
        if (waitingBox) { waitingBox.close(); waitingBox.destroy(); waitingBox = null }
    }

    Connections {
        target: updatefirmware
        function onShowWidget() { progressArea.visible = true; root.busy = true }
        function onHideWidget() { progressArea.visible = false; root.busy = false }
        function onShowLoading() { loading.visible = true }
        function onHideLoading() { loading.visible = false }
        function onShowProgress() { progressRow.visible = true; bar.value = 0 }
        function onHideProgress() { progressRow.visible = false }
        function onUpdateProgress(percent) { bar.value = percent }
        function onUpdateStatus(status) { tips.text = status }
        function onUpdatesuccess() {
            root.busy = false
            showMessage(zh ? "成功" : "Success", zh ? "升级成功" : "File upgrade successful")
        }
        function onUpdatefail() {
            root.busy = false
            showMessage(zh ? "错误" : "Error", zh ? "升级失败!" : "Update failed!", function() { root.close() })
        }
        function onSameversion() {
            root.busy = false
            showMessage(zh ? "错误" : "Error",
                        zh ? "所选版本与当前版本相同!" : "The selected upgrade file version is consistent with the current version!")
        }
        function onVciChanged() {
            root.busy = false
            showMessage(zh ? "提示" : "Tips",
                        zh ? "下位机已更换，版本列表已按当前下位机重新生成，请重新选择版本。"
                           : "The VCI has changed. The version list now shows the firmware of the connected VCI; choose a version again.")
        }
    }

    // Title bar
    Rectangle {
        id: titleBar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: scaleSize(40)
        color: "#0770EB"
        Text {
            objectName: "titleText"
            anchors { left: parent.left; leftMargin: scaleSize(16); verticalCenter: parent.verticalCenter }
            text: root.title
            color: "#FFFFFF"
            font.pixelSize: scaleSize(16)
            font.family: "Source Han Sans CN"
        }
        MouseArea {
            anchors.fill: parent
            property point press
            onPressed: press = Qt.point(mouse.x, mouse.y)
            onPositionChanged: { root.x += mouse.x - press.x; root.y += mouse.y - press.y }
        }
        Button {
            id: exitButton
            objectName: "exitButton"
            anchors { right: parent.right; rightMargin: scaleSize(8); verticalCenter: parent.verticalCenter }
            width: scaleSize(32); height: scaleSize(28)
            text: "✕"
            padding: 0  // the mark fits the small button at every scale only without the style's padding
            enabled: !root.busy
            onClicked: root.close()
        }
    }

    Row {
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: parent.bottom; margins: scaleSize(16) }
        spacing: scaleSize(16)

        // Firmware
        Rectangle {
            width: (parent.width - parent.spacing) / 2
            height: parent.height
            radius: scaleSize(8)
            color: "#FFFFFF"
            // The notes take the room above the panel's button, so that the two panels' buttons
            // line up whatever stands above them.
            Column {
                anchors { left: parent.left; right: parent.right; top: parent.top; bottom: fwButton.top
                          margins: scaleSize(14) }
                spacing: scaleSize(10)
                Row {
                    spacing: scaleSize(8)
                    Text { text: "Current Version:"; font.pixelSize: scaleSize(14) }
                    Text { objectName: "fwCurrent"; text: updatefirmware.curver; textFormat: Text.PlainText; font.pixelSize: scaleSize(14); color: "#0770EB" }
                }
                ComboBox {
                    id: versions
                    objectName: "versionBox"
                    width: parent.width
                    model: updatefirmware.versionPairs
                    textRole: "version"
                    delegate: ItemDelegate {
                        width: ListView.view.width
                        highlighted: versions.highlightedIndex === index
                        contentItem: Text {
                            objectName: "versionOption"
                            text: modelData.version
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            verticalAlignment: Text.AlignVCenter
                            font: versions.font
                        }
                    }
                    enabled: !root.busy
                    // The chosen file is always one of the list shown: a list built again (for
                    // another VCI) chooses anew.
                    function choose(i) {
                        if (i < 0 || !model || i >= model.length) {
                            root.selectedPath = ""
                            root.selectedVersion = ""
                            return
                        }
                        root.selectedPath = model[i].filepath
                        root.selectedVersion = model[i].version
                        updatefirmware.get_verinfo(root.selectedVersion)
                    }
                    onCurrentIndexChanged: choose(currentIndex)
                    onModelChanged: {
                        if (count > 0 && currentIndex < 0) currentIndex = 0
                        else choose(currentIndex)
                    }
                }
                ScrollView {
                    width: parent.width
                    height: parent.height - y
                    TextArea {
                        objectName: "fwNotes"
                        readOnly: true
                        wrapMode: TextEdit.Wrap
                        text: updatefirmware.verinfo
                        textFormat: TextEdit.PlainText
                        font.pixelSize: scaleSize(12)
                    }
                }
            }
            Button {
                id: fwButton
                objectName: "fwUpgradeButton"
                anchors { left: parent.left; bottom: parent.bottom; margins: scaleSize(14) }
                text: "Upgrade"
                enabled: !root.busy
                onClicked: {
                    root.busy = true
                    var path = root.selectedPath, version = root.selectedVersion
                    Qt.callLater(function() { updatefirmware.on_pushButton_update_clicked(path, version) })
                }
            }
        }

        // Driver
        Rectangle {
            width: (parent.width - parent.spacing) / 2
            height: parent.height
            radius: scaleSize(8)
            color: "#FFFFFF"
            Column {
                anchors { left: parent.left; right: parent.right; top: parent.top; bottom: dllButton.top
                          margins: scaleSize(14) }
                spacing: scaleSize(10)
                Row {
                    spacing: scaleSize(8)
                    Text { text: "Current Version:"; font.pixelSize: scaleSize(14) }
                    Text { objectName: "dllCurrent"; text: updatefirmware.curdllver; textFormat: Text.PlainText; font.pixelSize: scaleSize(14); color: "#0770EB" }
                }
                Row {
                    spacing: scaleSize(8)
                    Text { text: "Latest Version:"; font.pixelSize: scaleSize(14) }
                    Text { objectName: "dllLatest"; text: updatefirmware.newdllver; textFormat: Text.PlainText; font.pixelSize: scaleSize(14); color: "#0770EB" }
                }
                ScrollView {
                    width: parent.width
                    height: parent.height - y
                    TextArea {
                        objectName: "dllNotes"
                        readOnly: true
                        wrapMode: TextEdit.Wrap
                        text: updatefirmware.dllverinfo
                        textFormat: TextEdit.PlainText
                        font.pixelSize: scaleSize(12)
                    }
                }
            }
            Button {
                id: dllButton
                objectName: "dllUpgradeButton"
                anchors { left: parent.left; bottom: parent.bottom; margins: scaleSize(14) }
                text: "Upgrade"
                enabled: !root.busy
                onClicked: {
                    root.busy = true
                    Qt.callLater(function() { updatefirmware.on_dll_update_clicked(); root.busy = false })
                }
            }
        }
    }

    // Progress of a flash
    Rectangle {
        id: progressArea
        objectName: "progressArea"
        visible: false
        anchors.fill: parent
        anchors.topMargin: titleBar.height
        color: "#CCFFFFFF"
        MouseArea { anchors.fill: parent }  // nothing beneath reacts meanwhile
        Column {
            anchors.centerIn: parent
            spacing: scaleSize(14)
            width: parent.width * 0.7
            BusyIndicator {
                id: loading
                objectName: "loading"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: false
                running: visible
            }
            Row {
                id: progressRow
                objectName: "progressRow"
                width: parent.width
                spacing: scaleSize(10)
                ProgressBar {
                    id: bar
                    width: parent.width - percentText.width - parent.spacing
                    anchors.verticalCenter: parent.verticalCenter
                    from: 0; to: 100
                }
                Text {
                    id: percentText
                    objectName: "progressText"
                    text: Math.round(bar.value) + "%"
                    font.pixelSize: scaleSize(14)
                }
            }
            Text {
                id: tips
                objectName: "tipsText"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: "Don't close the interface when it is being updated."
                font.pixelSize: scaleSize(14)
                color: "#E6A23C"
            }
        }
    }
}
