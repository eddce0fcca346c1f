// The feedback window: a problem report with the chosen driver logs and up to eight pictures.
// Backend: the context object "Uploadlog"; the language comes from "mainwindow".
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import Qt.labs.platform 1.1 as Platform

Window {
    id: root
    objectName: "uploadlogWindow"
    // The screen's dots per inch over 96, never below 1: where a logical pixel has fewer dots (a
    // large monitor, or Qt's own scale factor) the window keeps its designed size, as the style's
    // fonts do, instead of shrinking under its texts.
    property real dpiScale: Math.max(1, Screen.pixelDensity * 25.4 / 96)
    function scaleSize(base) { return Math.round(base * dpiScale) }
    readonly property bool zh: mainwindow.languageflag === 1
    readonly property int maxPictures: 8
    property var pictures: []
    property var messageBox: null
    property var waitingBox: null
    property var loglistWindow: null
    property var tipsWindow: null

    width: scaleSize(640)
    height: scaleSize(720)
    minimumWidth: width
    minimumHeight: height
    modality: Qt.ApplicationModal
    flags: Qt.Dialog | Qt.FramelessWindowHint
    title: zh ? "反馈" : "Feedback"
    color: "#E9ECF0"

    function showMessage(title, content, onClosed) {
        if (messageBox) { messageBox.close(); messageBox.destroy() }
        var box = Qt.createComponent("MessageBox.qml").createObject(root.contentItem,
                      { title: title, content: content, dpiScale: root.dpiScale })
        if (onClosed) box.confirmed.connect(onClosed)
        messageBox = box
        box.open()
        return box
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
    // Every answer of the backend ends the wait and shows one message.
    function answer(zhTitle, zhText, enTitle, enText, onClosed) {
        hideWaiting()
        return showMessage(zh ? zhTitle : enTitle, zh ? zhText : enText, onClosed)
    }

    // Pictures chosen in the dialog are added up to eight in all; more are left out.
    function addPictures(urls) {
        var list = pictures.slice()
        for (var i = 0; i < urls.length && list.length < maxPictures; ++i) {
            var path = String(urls[i])
            if (path.indexOf("file://") === 0) path = decodeURIComponent(path.substring(7))
            if (list.indexOf(path) < 0) list.push(path)
        }
        pictures = list
        Uploadlog.setImagePaths(list)
    }
    function removePicture(index) {
        var list = pictures.slice()
        list.splice(index, 1)
        pictures = list
        Uploadlog.setImagePaths(list)
    }
    function upload() {
        showWaiting(zh ? "请稍候" : "Please wait", zh ? "正在上传..." : "Uploading...")
        Uploadlog.on_upload_log_pushButton_clicked()
    }
    // The log list and the help are made with this window as their parent, so that the window
    // manager keeps them above it: they lock it while they are open.
    function openLogList() {
        if (!loglistWindow) {
            loglistWindow = Qt.createComponent("loglist.qml").createObject(root, { dpiScale: root.dpiScale })
            loglistWindow.closing.connect(function() { loglistWindow.destroy(); loglistWindow = null })
        }
        loglistWindow.show()
        loglistWindow.raise()
    }
    // The log list and the help are windows of their own: they go with this one, which would
    // otherwise leave them open until the script engine happened to collect them.
    function closeOwnWindows() {
        if (loglistWindow) { loglistWindow.hide(); loglistWindow.destroy(); loglistWindow = null }
        if (tipsWindow) { tipsWindow.hide(); tipsWindow.destroy(); tipsWindow = null }
    }
    onClosing: closeOwnWindows()
    Component.onDestruction: closeOwnWindows()
    function openTips() {
        if (!tipsWindow) {
            tipsWindow = Qt.createComponent("logtips.qml").createObject(root, { dpiScale: root.dpiScale })
            tipsWindow.closing.connect(function() { tipsWindow.destroy(); tipsWindow = null })
        }
        tipsWindow.show()
        tipsWindow.raise()
    }

    Component.onCompleted: {
        Uploadlog.uploadlog_init()
        pictures = Uploadlog.getsaveImages()
    }

    Connections {
        target: Uploadlog
        function onVciConnectStatus() { root.answer("错误", "请先连接下位机!", "Error", "Please connect to the VCI first!") }
        function onEmailEmpty() { root.answer("错误", "请填写你的邮箱地址", "Error", "Please fill in your email address") }
        function onFileEmpty() { root.answer("错误", "请选择日志文件", "Error", "Please select the file first") }
        function onVehicleEmpty() { root.answer("错误", "请填写车辆信息!", "Error", "Please fill in complete vehicle information!") }
        function onSoftwareEmpty() {
            root.answer("错误", "请填写完整诊断软件信息!", "Error", "Please fill in the complete diagnostic software information!")
        }
        function onDescriptionEmpty() { root.answer("错误", "请填写问题描述", "Error", "Please fill in the description of the issue") }
        function onNetWorkError() {
            root.answer("错误", "网络连接失败，请重试", "Error", "Network connection failed, please try again",
                        function() { root.close() })
        }
        function onUploadSuccess() {
            root.answer("成功", "上传成功!", "Success", "upload success!")
            Uploadlog.resetAllFields()
            root.pictures = []
        }
        // A failed upload keeps the form, so that a retry needs no retyping.
        function onUploadError() { root.answer("错误", "上传失败!", "Error", "Upload failure!") }
        function onImagePathsUpdated() { root.pictures = Uploadlog.getsaveImages() }
    }

    // The window colour, also in pictures taken of the content.
    Rectangle { anchors.fill: parent; color: root.color }

    Platform.FileDialog {
        id: pictureDialog
        title: root.zh ? "选择图片" : "Choose pictures"
        fileMode: Platform.FileDialog.OpenFiles
        // Only for choosing: no renaming, deleting or new folders from here.
        options: Platform.FileDialog.ReadOnly
        nameFilters: [ root.zh ? "图片 (*.png *.jpg *.jpeg *.bmp *.gif)" : "Images (*.png *.jpg *.jpeg *.bmp *.gif)" ]
        onAccepted: root.addPictures(files)
    }

    Rectangle {
        id: bar
        width: parent.width
        height: scaleSize(40)
        color: "#0770EB"
        MouseArea {
            anchors.fill: parent
            property point press
            onPressed: press = Qt.point(mouse.x, mouse.y)
            onPositionChanged: { root.x += mouse.x - press.x; root.y += mouse.y - press.y }
        }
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
        Button {
            objectName: "closeButton"
            anchors.right: parent.right
            anchors.rightMargin: scaleSize(8)
            anchors.verticalCenter: parent.verticalCenter
            width: scaleSize(32)
            height: scaleSize(28)
            flat: true
            text: "✕"
            padding: 0  // the mark fits the small button at every scale only without the style's padding
            onClicked: root.close()
        }
    }

    component FieldRow: Row {
        property alias label: caption.text
        property alias field: input
        property string value
        signal edited(string text)
        spacing: scaleSize(10)
        Text {
            id: caption
            width: scaleSize(150)
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignRight
            font.family: "Source Han Sans CN"
            font.pixelSize: scaleSize(13)
            color: "#1F2329"
        }
        TextField {
            id: input
            width: scaleSize(420)
            height: scaleSize(30)
            font.pixelSize: scaleSize(13)
            text: parent.value
            selectByMouse: true
            onTextEdited: parent.edited(text)
        }
    }

    Column {
        id: form
        anchors.top: bar.bottom
        anchors.topMargin: scaleSize(12)
        x: scaleSize(16)
        spacing: scaleSize(8)

        FieldRow {
            objectName: "emailRow"
            label: root.zh ? "邮箱:" : "Email:"
            value: Uploadlog.Email
            onEdited: Uploadlog.Email = text
        }
        FieldRow {
            objectName: "brandRow"
            label: root.zh ? "车辆品牌:" : "Vehicle brand:"
            value: Uploadlog.VehicleBrand
            onEdited: Uploadlog.VehicleBrand = text
        }
        FieldRow {
            objectName: "yearRow"
            label: root.zh ? "车辆年款:" : "Vehicle year:"
            value: Uploadlog.VehicleAge
            onEdited: Uploadlog.VehicleAge = text
        }
        FieldRow {
            objectName: "modelRow"
            label: root.zh ? "车型:" : "Vehicle model:"
            value: Uploadlog.VehicleModel
            onEdited: Uploadlog.VehicleModel = text
        }
        FieldRow {
            objectName: "softwareRow"
            label: root.zh ? "诊断软件:" : "Diagnostic software:"
            value: Uploadlog.SoftwareName
            onEdited: Uploadlog.SoftwareName = text
        }
        FieldRow {
            objectName: "softwareVersionRow"
            label: root.zh ? "软件版本:" : "Software version:"
            value: Uploadlog.SoftwareVersion
            onEdited: Uploadlog.SoftwareVersion = text
        }
        Row {
            spacing: scaleSize(10)
            Text {
                width: scaleSize(150)
                horizontalAlignment: Text.AlignRight
                text: root.zh ? "问题描述:" : "Description:"
                font.family: "Source Han Sans CN"
                font.pixelSize: scaleSize(13)
                color: "#1F2329"
            }
            ScrollView {
                width: scaleSize(420)
                height: scaleSize(84)
                background: Rectangle { color: "#FFFFFF"; border.color: "#C8CDD4" }
                TextArea {
                    objectName: "descriptionArea"
                    text: Uploadlog.Description
                    textFormat: TextEdit.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: scaleSize(13)
                    selectByMouse: true
                    onTextChanged: if (text !== Uploadlog.Description) Uploadlog.Description = text
                }
            }
        }

        // The chosen logs.
        Row {
            spacing: scaleSize(10)
            Text {
                width: scaleSize(150)
                horizontalAlignment: Text.AlignRight
                anchors.verticalCenter: parent.verticalCenter
                text: root.zh ? "日志文件:" : "Log files:"
                font.family: "Source Han Sans CN"
                font.pixelSize: scaleSize(13)
                color: "#1F2329"
            }
            Button { objectName: "chooseLogsButton"; text: root.zh ? "选择日志" : "Choose logs"; onClicked: root.openLogList() }
            Button { objectName: "logTipsButton"; text: "?"; width: scaleSize(32); onClicked: root.openTips() }
        }
        ListView {
            id: chosenLogs
            objectName: "chosenLogs"
            x: scaleSize(160)
            width: scaleSize(420)
            height: scaleSize(84)
            clip: true
            model: Uploadlog.loglist_choose
            ScrollBar.vertical: ScrollBar {}
            Rectangle { z: -1; anchors.fill: parent; color: "#FFFFFF"; border.color: "#C8CDD4" }
            // The names keep off the list's border: a Row places its children itself.
            delegate: Row {
                leftPadding: scaleSize(6)
                spacing: scaleSize(6)
                height: scaleSize(26)
                Text {
                    objectName: "chosenLogName"
                    width: scaleSize(374)
                    anchors.verticalCenter: parent.verticalCenter
                    text: { var p = String(modelData); return p.substring(p.lastIndexOf("/") + 1) }
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    font.pixelSize: scaleSize(12)
                }
                Button {
                    objectName: "removeLog_" + index
                    width: scaleSize(26)
                    height: scaleSize(22)
                    flat: true
                    text: "✕"
                    padding: 0  // the mark fits the small button at every scale only without the style's padding
                    onClicked: Uploadlog.removeFromLoglist(modelData)
                }
            }
        }

        // The pictures.
        Row {
            spacing: scaleSize(10)
            Text {
                width: scaleSize(150)
                horizontalAlignment: Text.AlignRight
                anchors.verticalCenter: parent.verticalCenter
                text: root.zh ? "图片:" : "Pictures:"
                font.family: "Source Han Sans CN"
                font.pixelSize: scaleSize(13)
                color: "#1F2329"
            }
            Button {
                objectName: "addPicturesButton"
                text: root.zh ? "添加图片" : "Add pictures"
                enabled: root.pictures.length < root.maxPictures
                onClicked: pictureDialog.open()
            }
            Text {
                objectName: "pictureCounter"
                anchors.verticalCenter: parent.verticalCenter
                text: root.pictures.length + "/" + root.maxPictures
                font.pixelSize: scaleSize(13)
            }
        }
        ListView {
            objectName: "pictureList"
            x: scaleSize(160)
            width: scaleSize(420)
            height: scaleSize(84)
            clip: true
            model: root.pictures
            ScrollBar.vertical: ScrollBar {}
            Rectangle { z: -1; anchors.fill: parent; color: "#FFFFFF"; border.color: "#C8CDD4" }
            // The names keep off the list's border: a Row places its children itself.
            delegate: Row {
                leftPadding: scaleSize(6)
                spacing: scaleSize(6)
                height: scaleSize(26)
                Text {
                    objectName: "pictureName"
                    width: scaleSize(374)
                    anchors.verticalCenter: parent.verticalCenter
                    text: { var p = String(modelData); return p.substring(p.lastIndexOf("/") + 1) }
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    font.pixelSize: scaleSize(12)
                }
                Button {
                    objectName: "removePicture_" + index
                    width: scaleSize(26)
                    height: scaleSize(22)
                    flat: true
                    text: "✕"
                    padding: 0  // the mark fits the small button at every scale only without the style's padding
                    onClicked: root.removePicture(index)
                }
            }
        }
    }

    Button {
        objectName: "uploadButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: scaleSize(16)
        width: scaleSize(120)
        text: root.zh ? "上传" : "Upload"
        onClicked: root.upload()
    }
}
