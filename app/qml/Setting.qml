// The settings window: language, the program's version and its update, the log cache and its
// folder, and the VCI's DoIP switch with its two pin modes. Backends: "settings" and
// "mainwindow". The DoIP state lasts across runs in the settings group "DOIPSettings".
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import Qt.labs.settings 1.1 as Labs

Window {
    id: root
    objectName: "settingWindow"
    // The screen's dots per inch over 96, never below 1: where a logical pixel has fewer dots (a
    // large monitor, or Qt's own scale factor) the window keeps its designed size, as the style's
    // fonts do, instead of shrinking under its texts.
    property real dpiScale: Math.max(1, Screen.pixelDensity * 25.4 / 96)
    function scaleSize(base) { return Math.round(base * dpiScale) }
    function scaleFont(base) { return base * dpiScale }
    readonly property bool zh: mainwindow.languageflag === 1

    // DoIP as the window shows it; the mode is the one the VCI last took.
    property bool doipOn: false
    property int confirmedMode: 1
    // A mode command runs; a failure it reports keeps the mode the VCI is in.
    property bool modeBusy: false
    property bool modeFailed: false
    property var doipState: null
    // The DoIP switch rests this long after each click.
    property int doipRest: 1000
    // The program's update is under way: Esc and the window's close cancel it (the window stays
    // to say how it ended).
    property bool updating: false

    property alias messageBox: dialogs.messageBox
    property alias confirmBox: dialogs.confirmBox
    property alias waitingBox: dialogs.waitingBox

    width: scaleSize(720)
    height: scaleSize(doipOn ? 708 : 600)
    modality: Qt.ApplicationModal
    flags: Qt.Dialog | Qt.FramelessWindowHint
    title: zh ? "设置" : "Setting"
    color: "#E9ECF0"

    function showMessage(title, content, onClosed) { return dialogs.showMessage(title, content, onClosed) }
    function showConfirmDialog(title, content, onConfirmed, onCancelled, options) {
        return dialogs.showConfirmDialog(title, content, onConfirmed, onCancelled, options)
    }
    function showWaiting(title, message) { return dialogs.showWaiting(title, message) }
    function hideWaiting() { dialogs.hideWaiting() }
    WindowDialogs { id: dialogs; host: root.contentItem; dpiScale: root.dpiScale }
    function tell(zhTitle, zhText, enTitle, enText) { return showMessage(zh ? zhTitle : enTitle, zh ? zhText : enText) }

    function centre() {
        x = Screen.virtualX + (Screen.width - width) / 2
        y = Screen.virtualY + (Screen.height - height) / 2
    }
    onHeightChanged: centre()

    // The persistent DoIP state; made once the program's names are set, since they name its file.
    Component {
        id: doipStateComponent
        Labs.Settings {
            category: "DOIPSettings"
            property bool doipEnabled: false
            property int selectedMode: 1
        }
    }
    function showMode(mode) {
        modeOne.checked = mode === 1
        modeTwo.checked = mode === 2
    }
    function restoreDoip() {
        doipOn = doipState.doipEnabled
        settings.init_doipEnable(doipOn)
        confirmedMode = doipState.selectedMode === 2 ? 2 : 1
        showMode(confirmedMode)
        centre()
    }
    function saveDoip() {
        doipState.doipEnabled = doipOn
        doipState.selectedMode = confirmedMode
    }
    // A DoIP action waits for the VCI (up to seconds when it is silent): the window shows the
    // wait meanwhile and takes no other click.
    function talkToVci(action) {
        showWaiting(zh ? "提示" : "Tips", zh ? "正在与下位机通信......" : "Waiting for the VCI......")
        try { action() } finally { hideWaiting() }
    }
    // Puts the VCI in a pin mode; the choice stands only when the VCI took it.
    function chooseMode(mode) {
        modeFailed = false
        modeBusy = true
        talkToVci(function() {
            if (mode === 1) settings.handleRadioButton1Selected()
            else settings.handleRadioButton2Selected()
        })
        modeBusy = false
        if (modeFailed) {
            showMode(confirmedMode)
            return false
        }
        confirmMode(mode)
        return true
    }
    function confirmMode(mode) {
        confirmedMode = mode
        showMode(mode)
        doipState.selectedMode = mode
        mainwindow.getdoipinfo(true, mode)
    }
    // The message of a failed DoIP action: what failed and why, from the backend's doipFailure.
    function doipFailureText() {
        var parts = String(settings.doipFailure || "").split(" ")
        var actions = {
            read: ["读取下位机失败", "Reading the VCI failed"],
            on: ["打开DOIP失败", "Switching DOIP on failed"],
            off: ["关闭DOIP失败", "Switching DOIP off failed"],
            mode1: ["切换引脚通信模式1失败", "Switching to pin communication mode 1 failed"],
            mode2: ["切换引脚通信模式2失败", "Switching to pin communication mode 2 failed"]
        }
        var reasons = {
            busy: ["下位机正忙于其他任务", "the VCI is busy with another task"],
            silent: ["下位机无应答", "the VCI did not answer"],
            refused: ["下位机拒绝了该命令", "the VCI refused the command"]
        }
        var a = actions[parts[0]], r = reasons[parts[1]]
        if (!a || !r) return ""
        return zh ? a[0] + "：" + r[0] + "。" : a[1] + ": " + r[1] + "."
    }

    Component.onCompleted: {
        Qt.application.organization = "Korvantix"
        Qt.application.name = "PK-J2534_ToolBox"
        doipState = doipStateComponent.createObject(root)
        mainwindow.widgetopen()
        settings.setting_init()
        doipState.doipEnabled = mainwindow.doipstatusreturn()
        doipState.selectedMode = mainwindow.doipmodereturn()
        restoreDoip()
        languageBox.currentIndex = mainwindow.languageflag === 1 ? 1 : 0
    }
    function cancelUpdate() {
        updating = false
        hideWaiting()
        settings.cancel_update()
    }
    onClosing: {
        if (updating) {
            close.accepted = false
            cancelUpdate()
            return
        }
        saveDoip()
        mainwindow.widgetclose()
    }
    Shortcut { sequence: "Esc"; onActivated: root.close() }

    Connections {
        target: settings
        function onShowUpdate() { updateMark.visible = true }
        function onShowCache(cache) { cacheText.text = cache }
        function onSnEmpty() { root.tell("提示", "请先连接下位机!", "Tips", "Please connect the VCI first!") }
        function onIsLastestversion() {
            root.tell("提示", "当前已是最新版本!", "Tips", "It is currently the latest version!")
        }
        function onNetWorkError() {
            root.tell("错误", "获取版本信息失败，请检查网络连接",
                      "Error", "Failed to get the software version please check the network connection")
        }
        function onNetWorkFail() {
            root.updating = false
            root.hideWaiting()
            netFailLater.restart()
        }
        function onUpdateFail() {
            root.updating = false
            root.hideWaiting()
            root.tell("错误", "升级失败!", "Error", "Update failed!")
        }
        function onUpdateFlag(tips) {
            root.showConfirmDialog(root.zh ? "确定" : "Confirm",
                root.zh ? "最新版本: V " + tips + ", 您确定要继续更新吗？"
                        : "Latest version: V " + tips + ". Are you sure you want to proceed with the update?",
                function() { settings.get_exefile() }, null,
                { confirmText: root.zh ? "确认更新" : "Confirm update", cancelText: root.zh ? "取消" : "Cancel" })
        }
        function onUpdateWaiting() {
            root.updating = true
            root.showWaiting(root.zh ? "提示" : "Tips",
                             root.zh ? "升级中，请等待大概30s左右......" : "Updating, please wait about 30 seconds......")
            // The wait leaves the title bar's close and the window's Esc working; the page
            // under it takes nothing meanwhile.
            root.waitingBox.dim = true
            root.waitingBox.modal = false
        }
        function onCleanSuccess() { root.tell("成功", "已成功清除缓存!", "Success", "The cache was cleared successfully!") }
        function onCleanFail() { root.tell("错误", "清除缓存失败!", "Error", "Failed to clear cache!") }
        function onVciConnect() { root.tell("提示", "请检查下位机连接!", "Tips", "Please check the VCI connection!") }
        function onWireConnect() { root.tell("提示", "此功能需要有线连接!", "Tips", "This feature requires a wired connection!") }
        function onSendError() {
            if (root.modeBusy) root.modeFailed = true
            var what = root.doipFailureText()
            var more = what ? "\n" + what : ""
            root.tell("错误", "DOIP 模式切换失败，请检查 VCI 连接" + more, "Error", "The DOIP mode switch fails, check the VCI connection" + more)
        }
        // The VCI is in DoIP, in mode 1: the backend ran the whole chain.
        function onSendSuccess() {
            root.doipOn = true
            settings.doip_status_update(true)
            root.confirmMode(1)
            root.saveDoip()
        }
        function onDoipClose() {
            root.doipOn = false
            root.saveDoip()
        }
    }
    Connections {
        target: mainwindow
        // The link went over to WiFi: DoIP is off on the VCI.
        function onDoipConnectWifi() {
            root.doipState.doipEnabled = false
            root.doipState.selectedMode = 1
            mainwindow.getdoipinfo(false, 1)
            root.restoreDoip()
        }
    }
    Timer {
        id: netFailLater
        interval: 1000
        onTriggered: root.tell("错误", "请检查您的网络连接！", "Error", "Please check your network connection!")
    }

    // The window colour, also in pictures taken of the content.
    Rectangle { anchors.fill: parent; color: root.color }

    Rectangle {
        id: bar
        width: parent.width
        height: scaleSize(40)
        color: "#0770EB"
        Text {
            anchors { left: parent.left; leftMargin: scaleSize(16); verticalCenter: parent.verticalCenter }
            text: root.title
            color: "#FFFFFF"
            font.family: "Source Han Sans CN"
            font.pixelSize: scaleSize(16)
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

    component Section: Rectangle {
        property alias label: labelText.text
        default property alias content: row.data
        width: parent.width
        height: root.scaleSize(64)
        radius: root.scaleSize(8)
        color: "#FFFFFF"
        Text {
            id: labelText
            anchors { left: parent.left; leftMargin: root.scaleSize(20); verticalCenter: parent.verticalCenter }
            width: root.scaleSize(170)
            color: "#1F2329"
            font.family: "Source Han Sans CN"
            font.pixelSize: root.scaleSize(15)
        }
        Row {
            id: row
            anchors { left: labelText.right; right: parent.right; rightMargin: root.scaleSize(20); verticalCenter: parent.verticalCenter }
            spacing: root.scaleSize(12)
        }
    }
    component SectionText: Text {
        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
        textFormat: Text.PlainText
        color: "#333333"
        font.family: "Source Han Sans CN"
        font.pixelSize: root.scaleSize(14)
    }

    Column {
        anchors { top: bar.bottom; left: parent.left; right: parent.right; margins: scaleSize(24) }
        spacing: scaleSize(14)
        enabled: !root.updating

        Section {
            label: root.zh ? "语言" : "Language"
            ComboBox {
                id: languageBox
                objectName: "languageBox"
                width: root.scaleSize(200)
                model: ["English", "简体中文"]
                onActivated: settings.set_ini_value(index)
            }
        }
        Section {
            label: root.zh ? "版本号" : "Version Number"
            SectionText { objectName: "versionText"; text: settings.boxver; width: root.scaleSize(160) }
            Text {
                id: updateMark
                objectName: "updateMark"
                anchors.verticalCenter: parent.verticalCenter
                visible: false
                text: "●"
                color: "#E5484D"
                font.pixelSize: root.scaleSize(12)
            }
            Button {
                objectName: "checkUpdateButton"
                anchors.verticalCenter: parent.verticalCenter
                text: root.zh ? "检查更新" : "Update Checks"
                enabled: !checkLock.running
                onClicked: {
                    checkLock.restart()
                    settings.on_check_boxver_clicked()
                }
                // One check at a time: the button rests after each click.
                Timer { id: checkLock; interval: 2500 }
            }
        }
        Section {
            label: root.zh ? "日志缓存" : "Log Cache"
            SectionText { id: cacheText; objectName: "cacheText"; width: root.scaleSize(160) }
            Button {
                objectName: "cleanCacheButton"
                anchors.verticalCenter: parent.verticalCenter
                text: root.zh ? "清除缓存" : "Cache Clearing"
                onClicked: root.showConfirmDialog(root.zh ? "提示" : "Tips",
                                                  root.zh ? "您确定要继续清除缓存吗?" : "Are you sure you want to go ahead and clear your cache?",
                                                  function() { settings.on_cache_clean_clicked() })
            }
        }
        Section {
            label: root.zh ? "存储位置" : "Save Loaction"
            SectionText {
                objectName: "logLocationText"
                width: parent.width
                elide: Text.ElideMiddle
                text: settings.logLocation
                color: "#0770EB"
                font.underline: true
                MouseArea {
                    objectName: "logLocationLink"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: settings.on_goto_loglocation_clicked()
                }
            }
        }
        Section {
            label: root.zh ? "转DOIP网口" : "DOIP Mode"
            AbstractButton {
                objectName: "doipSwitch"
                anchors.verticalCenter: parent.verticalCenter
                width: root.scaleSize(44)
                height: root.scaleSize(24)
                contentItem: Image {
                    objectName: "doipSwitchImage"
                    source: root.doipOn ? "/img/turn_on.svg" : "/img/turn_off.svg"
                    sourceSize: Qt.size(root.scaleSize(44), root.scaleSize(24))
                }
                onClicked: {
                    if (doipLock.running) return
                    doipLock.start()
                    root.talkToVci(function() { settings.on_doippushButton_clicked() })
                }
                // At most one switch a second.
                Timer { id: doipLock; objectName: "doipLock"; interval: root.doipRest }
            }
        }
        // The pin modes, while DoIP is on: the window is 108 taller meanwhile.
        Rectangle {
            objectName: "doipModes"
            visible: root.doipOn
            width: parent.width
            height: root.scaleSize(108) - parent.spacing
            radius: root.scaleSize(8)
            color: "#FFFFFF"
            Column {
                anchors { left: parent.left; leftMargin: root.scaleSize(20); verticalCenter: parent.verticalCenter }
                spacing: root.scaleSize(2)
                ButtonGroup { id: modeGroup }
                RadioButton {
                    id: modeOne
                    objectName: "doipMode1"
                    ButtonGroup.group: modeGroup
                    text: root.zh ? "引脚通信模式1:  使用引脚3、11、12、13通信" : "Pin Communication Mode 1:  Use pins 3, 11, 12, 13 for communication"
                    font.family: "Source Han Sans CN"
                    font.pixelSize: root.scaleSize(14)
                    onClicked: root.chooseMode(1)
                }
                RadioButton {
                    id: modeTwo
                    objectName: "doipMode2"
                    ButtonGroup.group: modeGroup
                    text: root.zh ? "引脚通信模式2:  使用引脚1、9、12、13通信" : "Pin Communication Mode 2:  Use pins 1, 9, 12, 13 for communication"
                    font.family: "Source Han Sans CN"
                    font.pixelSize: root.scaleSize(14)
                    onClicked: root.chooseMode(2)
                }
            }
        }
    }
}
