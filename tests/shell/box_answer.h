#pragma once
// Answers the next real QMessageBox from inside its exec(), the way a person would.

#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

namespace TessavinBundle::Testing {

class BoxAnswer {
public:
    // act runs once, on the first message box that is the active modal window; it must end
    // the box (click a button, press a key) or the test waits until its time-out.
    explicit BoxAnswer(std::function<void(QMessageBox&)> act) : mAct(std::move(act)) {
        mPoll.setInterval(10);
        QObject::connect(&mPoll, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            mPoll.stop();
            mSeen = true;
            mAct(*box);
        });
        mPoll.start();
    }
    bool Seen() const { return mSeen; }

private:
    std::function<void(QMessageBox&)> mAct;
    QTimer mPoll;
    bool mSeen = false;
};

// The box's button with exactly this text, or null.
inline QAbstractButton* ButtonCaptioned(QMessageBox& box, const QString& text) {
    for (QAbstractButton* button : box.buttons()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// Clicks the button with this text; with none, ends the box without a button so that the
// test goes on (and fails on what it expected).
inline void Click(QMessageBox& box, const QString& text) {
    if (QAbstractButton* button = ButtonCaptioned(box, text))
        button->click();
    else
        box.done(-1);
}

inline QStringList ButtonTexts(QMessageBox& box) {
    QStringList texts;
    for (QAbstractButton* button : box.buttons())
        texts.append(button->text());
    texts.sort();
    return texts;
}

} // namespace TessavinBundle::Testing
