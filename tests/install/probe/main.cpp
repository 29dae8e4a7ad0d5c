// Opens the page given on the command line in a bundle window (remote mode), reports what
// the library put into it, and ends.
#include <cstdio>
#include <memory>

#include <QWebEnginePage>
#include <QWebEngineView>

#include "bundle/application.h"
#include "bundle/view.h"
#include "core/version.h"
#include "totp/totp.h"

namespace {

class ProbeWindow : public TessavinBundle::View {
public:
    explicit ProbeWindow(QString url) : mUrl(std::move(url)) {}

protected:
    void Opening() override {
        Project().ApplicationURL = mUrl;
        Project().BundleID = QStringLiteral("org.example.installprobe");
    }
    void PositionViewer(QWebEngineView* viewer) override { mViewer = viewer; }
    void Ready() override {
        // The library's injected script defines the page's bridge object.
        mViewer->page()->runJavaScript(
            QStringLiteral("document.title + ' / bridge ' + (typeof TessavinBundle === 'object' ? "
                           "typeof TessavinBundle.request : 'missing')"),
            [](const QVariant& result) {
                std::printf("page: %s\n", qPrintable(result.toString()));
                std::fflush(stdout);
                TessavinBundle::Application::Instance()->QuitWith(0);
            });
    }

private:
    QString mUrl;
    QWebEngineView* mViewer = nullptr;
};

class ProbeApp : public TessavinBundle::Application {
public:
    ProbeApp(int& argc, char** argv, QString url) : Application(argc, argv), mUrl(std::move(url)) {}
    std::unique_ptr<ProbeWindow> window;

protected:
    void Opening() override { window = std::make_unique<ProbeWindow>(mUrl); }

private:
    QString mUrl;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: install-probe URL\n");
        return 2;
    }
    const QString url = QString::fromLocal8Bit(argv[1]);
    // The first test vector of RFC 6238, cut to six digits.
    const TessavinBundle::TOTP totp(QStringLiteral("12345678901234567890"));
    std::printf("library: %s, code at 59 s: %06llu\n", TessavinBundle::VersionText,
                static_cast<unsigned long long>(totp.GenerateAt(59)));
    ProbeApp app(argc, argv, url);
    return app.exec();
}
