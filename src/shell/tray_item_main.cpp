#include "shell/tray_item_main.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTimer>

#include "bundle/view.h"
#include "shell/pictures.h"

trayItemMain::trayItemMain(TessavinBundle::View* owner) : mOwner(owner) {
    setIcon(Picture::Named(QStringLiteral("logo_50x50")).Icon());
    setToolTip(QStringLiteral("TessavinBundle Demo"));
    connect(this, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { Pressed(PressKind(reason)); });
}

trayItemMain::~trayItemMain() {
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

void trayItemMain::popUpMenu() {
    if (mMenu)
        return;
    mMenu = new QMenu;
    mMenu->setAttribute(Qt::WA_DeleteOnClose);
    mMenu->addAction(QStringLiteral("Exit"));
    connect(mMenu, &QMenu::triggered, this, [this](QAction* action) {
        if (action->text().compare(QLatin1String("Exit"), Qt::CaseInsensitive) != 0 || !mOwner)
            return;
        // Once the menu has gone: closing may still ask about unsaved changes.
        QTimer::singleShot(0, mOwner, [owner = mOwner] {
            if (owner)
                owner->Quit();
        });
    });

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
