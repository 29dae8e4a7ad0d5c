#include "shell/tray_item_main.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTimer>

#include "bundle/view.h"
#include "platform/system_tray.h"
#include "shell/pictures.h"

trayItemMain::trayItemMain(TessavinBundle::View* owner) : mOwner(owner) {
    setIcon(Picture::Named(QStringLiteral("logo_50x50")).Icon());
    setToolTip(QStringLiteral("TessavinBundle Demo"));
    connect(this, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { Pressed(PressKind(reason)); });
    if (TessavinBundle::Platform::AvailableSystemTray() ==
        TessavinBundle::Platform::SystemTray::StatusNotifier) {
        mHostMenu = std::make_unique<QMenu>();
        mHostMenu->setAccessibleName(toolTip());
        addExit(*mHostMenu);
        setContextMenu(mHostMenu.get());
    }
}

QString trayItemMain::MissingTray() {
    const QString reason = TessavinBundle::Platform::MissingSystemTrayReason();
    if (!reason.isEmpty())
        return reason;
    // Qt looks for a StatusNotifierItem host once, when the application first asks.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return QStringLiteral(
            "the desktop's tray started after the application: restart it to see its tray item");
    return {};
}

trayItemMain::~trayItemMain() {
    // Out of the tray while the menu handed to its host is still there.
    hide();
    delete mMenu;
}

int trayItemMain::PressKind(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:
        return PressShowOwner;
    case QSystemTrayIcon::Context:
        return PressMenu;
    default:
        return 0;
    }
}

void trayItemMain::Pressed(int kind) {
    if (kind == PressShowOwner)
        showOwner();
    else if (kind == PressMenu)
        popUpMenu();
}

void trayItemMain::showOwner() {
    if (!mOwner)
        return;
    mOwner->setWindowState(mOwner->windowState() & ~Qt::WindowMinimized);
    mOwner->show();
    mOwner->raise();
    mOwner->activateWindow();
}

void trayItemMain::addExit(QMenu& menu) {
    QAction* exit = menu.addAction(QStringLiteral("Exit"));
    connect(exit, &QAction::triggered, this, [this] {
        if (!mOwner)
            return;
        // Once the menu has gone: closing may still ask about unsaved changes.
        QTimer::singleShot(0, mOwner, [owner = mOwner] {
            if (owner)
                owner->Quit();
        });
    });
}

void trayItemMain::popUpMenu() {
    if (mMenu)
        return;
    mMenu = new QMenu;
    mMenu->setAttribute(Qt::WA_DeleteOnClose);
    mMenu->setAccessibleName(toolTip());
    addExit(*mMenu);

    // Under the item when it sits in the upper half of its screen, above it otherwise; where
    // the desktop does not tell where the item is, at the pointer.
    const QRect item = geometry();
    QPoint at = QCursor::pos();
    if (item.isValid()) {
        const QScreen* screen = QGuiApplication::screenAt(item.center());
        const bool upperHalf = !screen || item.center().y() < screen->geometry().center().y();
        at = upperHalf ? item.bottomLeft() + QPoint(0, 1)
                       : item.topLeft() - QPoint(0, mMenu->sizeHint().height());
    }
    mMenu->popup(at);
}
