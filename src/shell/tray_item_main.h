#pragma once

#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

namespace TessavinBundle {
class View;
}

// The demo's tray item: the demo's icon with a tooltip. One kind of press shows the owner
// window, the other offers an "Exit" menu that closes it through its normal closing steps.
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

private:
    void showOwner();
    void popUpMenu();

    QPointer<TessavinBundle::View> mOwner;
    QPointer<QMenu> mMenu;
};
