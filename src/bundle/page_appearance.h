#pragma once
// The page's prefers-color-scheme, kept to the application's appearance while the page is open.
// The web engine takes its scheme once, as it starts (see Appearance); when the appearance
// changes later, a script of the host in each document of the page swaps "dark" and "light" in
// the media queries of the page's style sheets, of its <link>, <style> and <source> elements and
// of what matchMedia answers, and raises the change events a page listens for. The engine's own
// drawing (form controls, scroll bars) keeps the scheme it started with.

class QWebEnginePage;

namespace TessavinBundle {

class PageAppearance {
public:
    // Puts the script into page's documents from now on, and into the one it shows.
    static void Apply(QWebEnginePage& page, bool engineDark, bool dark);
};

} // namespace TessavinBundle
