#pragma once

#include <memory>

#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

namespace TessavinBundle {
class View;
}

// The demo's tray item: the demo's icon with a tooltip. One kind of press shows the owner
// window, the other offers an "Exit" menu that closes it through its normal closing steps.
// Where the tray is a StatusNotifierItem host (most Wayland desktops), the host draws the item
// and its menu itself: the menu is handed over with the item as well.
class trayItemMain : public QSystemTrayIcon {
    Q_OBJECT
public:
    // Press kinds.
    static constexpr int PressMenu = 101;
    static constexpr int PressShowOwner = 102;

    // Keeps owner for the item's life; the item is not shown until show().
    explicit trayItemMain(TessavinBundle::View* owner);
    ~trayItemMain() override;

    // The desktop's clicks as press kinds: left click and double click show the owner, the
    // context click (usually the right button) opens the menu; 0 for any other.
    static int PressKind(QSystemTrayIcon::ActivationReason reason);

    // Kind PressShowOwner shows the owner, PressMenu pops the menu up at the item, any other
    // kind does nothing.
    void Pressed(int kind);

    // The menu while it is up.
    QMenu* OpenMenu() const { return mMenu; }

    // Why this desktop cannot show the item, for the log; empty when it can.
    static QString MissingTray();

private:
    void showOwner();
    void popUpMenu();
    void addExit(QMenu& menu);

    QPointer<TessavinBundle::View> mOwner;
    QPointer<QMenu> mMenu;
    // The menu a StatusNotifierItem host shows for the item.
    std::unique_ptr<QMenu> mHostMenu;
};
