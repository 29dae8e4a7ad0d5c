#pragma once

#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QWidget>

class Canvas;
class QLabel;
class QProgressBar;

// The borderless window the demo shows while the bundle host loads: background picture,
// light logo, a status line and a progress bar that shows only while there is a value.
class windowSplash : public QWidget {
    Q_OBJECT
public:
    windowSplash();
    ~windowSplash() override;

    // The status line; a text too long for the line is drawn smaller rather than cut off.
    QString Status() const;
    void SetStatus(const QString& text);
    // The progress bar's value out of 100. A value of 0 or more shows the bar, a negative one
    // hides it and leaves the bar reading -1. Values are cut to whole percent, at most 100.
    // IndeterminateProgress (a download of unknown length) shows a busy bar.
    double StatusValue() const;
    void SetStatusValue(double value);

    // Where a picture of the given size is drawn to cover area: scaled by the larger of the
    // two axis ratios, so it fills the whole area with its proportions kept, and centred,
    // what overflows on one axis being cut off. Empty for a picture without size.
    static QRectF CoverRect(const QSizeF& area, const QSizeF& picture);
    // The top left that centres a window of the given size on screen, truncated toward zero.
    static QPoint CentredPosition(const QRect& screen, const QSize& window);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void canvasBackdrop_Paint(QPainter& painter);
    // Shrinks the status text until it fits its line.
    void fitStatus();
    // The background and status colours of the application's light or dark appearance.
    void applyColours();

    Canvas* canvasBackdrop = nullptr;
    Canvas* canvasLogo = nullptr;
    QLabel* labelStatus = nullptr;
    QProgressBar* progress = nullptr;
    bool opened = false;
};
