// The dialogs of one window: one message box, one question and one waiting popup at a time,
// each placed over the window's content and destroyed when replaced or closed.
import QtQuick 2.15

QtObject {
    id: dialogs
    property Item host: null
    property real dpiScale: 1
    property var messageBox: null
    property var confirmBox: null
    property var waitingBox: null

    // A closed box goes; the window's own ends first (the box may outlive it by a moment).
    function forget(box) {
        if (messageBox === box) messageBox = null
        if (confirmBox === box) confirmBox = null
        box.destroy()
    }
    // Closes a box that a new one replaces. Its close may forget it at once (the property then
    // reads null), so the box is held here.
    function dismiss(box) {
        if (!box) return
        box.close()
        forget(box)
    }
    // title and content with one button; onClosed runs when it is confirmed.
    function showMessage(title, content, onClosed) {
        dismiss(messageBox)
        var box = Qt.createComponent("MessageBox.qml").createObject(host,
                      { title: title, content: content, dpiScale: dpiScale })
        if (onClosed) box.confirmed.connect(onClosed)
        box.closed.connect(function() { if (dialogs) dialogs.forget(box) })
        messageBox = box
        box.open()
        return box
    }
    // A question; options may give confirmText, cancelText and the button colours.
    function showConfirmDialog(title, content, onConfirmed, onCancelled, options) {
        dismiss(confirmBox)
        var props = { title: title, content: content, dpiScale: dpiScale }
        if (options) for (var k in options) props[k] = options[k]
        var box = Qt.createComponent("TwoButtonMessageBox.qml").createObject(host, props)
        if (onConfirmed) box.confirmed.connect(onConfirmed)
        if (onCancelled) box.cancelled.connect(onCancelled)
        box.closed.connect(function() { if (dialogs) dialogs.forget(box) })
        confirmBox = box
        box.open()
        return box
    }
    // A wait the user cannot close; an earlier one is closed first.
    function showWaiting(title, message) {
        hideWaiting()
        var props = { dpiScale: dpiScale }
        if (title) props.title = title
        if (message) props.message = message
        waitingBox = Qt.createComponent("WaitingPopup.qml").createObject(host, props)
        waitingBox.open()
        return waitingBox
    }
    function hideWaiting() {
        if (waitingBox) { waitingBox.close(); waitingBox.destroy(); waitingBox = null }
    }
}
