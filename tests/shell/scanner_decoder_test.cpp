// Reading codes out of pictures and camera frames made in the test, and the worker that does
// it off the user-interface thread.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "barcode_pictures.h"
#include "shell/scanner_decoder.h"
#include "support/temp_environment.h"

using namespace TessavinBundle::Testing;

namespace {

// Reads codes from pictures and camera frames that the test builds itself, then drives the worker
// that decodes off the user-interface thread. The pure decoder is checked against many code kinds
// and distortions, and against pictures with no code. It is then checked across the camera pixel
// formats. The worker is checked through its signals. A burst of frames must be thinned to the
// newest, and a file or screen request must end in exactly one of `Found` or `NothingInPictures`.
const QString Address = QStringLiteral("https://tessavinbundle.example/item?id=42&lot=7");

// Every pixel is mapped to one of two grey values split at mid-grey 128. For example, black 0
// becomes 110 and white 255 becomes 140, so the layout of the modules stays exact while the
// contrast shrinks.
QImage lowContrast(const QImage& picture) {
    // Grey on grey: 30 levels apart, as a faded print under poor light.
    QImage faded = picture.convertToFormat(QImage::Format_Grayscale8);
    for (int y = 0; y < faded.height(); ++y) {
        uchar* line = faded.scanLine(y);
        for (int x = 0; x < faded.width(); ++x)
            line[x] = line[x] < 128 ? 110 : 140;
    }
    return faded;
}

// The transparent pixels are `qRgba(0, 0, 0, 0)`: their colour channels are black, just like the
// modules. Only alpha tells ground from code, so the picture reads correctly only if alpha is
// taken into account.
QImage transparentGround(const QImage& picture) {
    // Dark modules on a see-through ground, as codes are often exported.
    QImage clear = picture.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < clear.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(clear.scanLine(y));
        for (int x = 0; x < clear.width(); ++x)
            line[x] = qGray(line[x]) < 128 ? qRgba(0, 0, 0, 255) : qRgba(0, 0, 0, 0);
    }
    return clear;
}

// A linear congruential sequence from a fixed seed, so the same noise picture comes back on every
// run. Unsigned arithmetic wraps modulo 2^32, and only the top byte of each state is used as a
// pixel.
QImage noise(QSize size) {
    QImage picture(size, QImage::Format_Grayscale8);
    quint32 state = 12345;
    for (int y = 0; y < size.height(); ++y) {
        uchar* line = picture.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            line[x] = uchar(state >> 24);
        }
    }
    return picture;
}

// Each case pairs a picture with the exact text expected. The small QR is placed at (1210, 640) on
// a 1600x900 ground, far from the centre, so a search limited to the middle would miss it.
TEST(BarcodeDecoder, ReadsEveryCommonKindStraightTurnedFadedAndSmall) {
    const QImage qr = QrPicture(Address);
    const struct {
        const char* what;
        QImage picture;
        QString text;
    } cases[] = {
        {"QR", qr, Address},
        {"QR with UTF-8 text", QrPicture(QStringLiteral("Grüße ✓ \"quoted\"")),
         QStringLiteral("Grüße ✓ \"quoted\"")},
        {"QR turned 30 degrees", Rotated(qr, 30), Address},
        {"QR faded", lowContrast(qr), Address},
        {"QR on a transparent ground", transparentGround(qr), Address},
        {"QR small on a large ground", OnGround(QrPicture(Address, 3), QSize(1600, 900), QPoint(1210, 640)),
         Address},
        {"Data Matrix", WriterPicture(ZXing::BarcodeFormat::DataMatrix, "TB-0042", 200, 200), "TB-0042"},
        {"EAN-13", WriterPicture(ZXing::BarcodeFormat::EAN13, "4006381333931", 400, 160), "4006381333931"},
        {"EAN-8", WriterPicture(ZXing::BarcodeFormat::EAN8, "96385074", 300, 140), "96385074"},
        {"UPC-A", WriterPicture(ZXing::BarcodeFormat::UPCA, "036000291452", 400, 160), "036000291452"},
        {"Code 128 turned upright",
         Rotated(WriterPicture(ZXing::BarcodeFormat::Code128, "TB-2024-0001", 420, 140), 90), "TB-2024-0001"},
        {"Code 39", WriterPicture(ZXing::BarcodeFormat::Code39, "TB 42", 420, 140), "TB 42"},
        {"PDF417", WriterPicture(ZXing::BarcodeFormat::PDF417, "Ticket 0042 Row 7", 480, 200),
         "Ticket 0042 Row 7"},
    };
    for (const auto& c : cases) {
        // A null picture from a helper stops the test here, so it cannot be mistaken for a
        // decoding failure.
        ASSERT_FALSE(c.picture.isNull()) << c.what;
        EXPECT_EQ(BarcodeDecoder::Decode(c.picture), std::optional<QString>(c.text)) << c.what;
    }
}

TEST(BarcodeDecoder, FindsNothingWhereThereIsNoCode) {
    QImage white(640, 480, QImage::Format_RGB32);
    white.fill(Qt::white);
    // Half a code is no code.
    const QImage qr = QrPicture(Address);
    // Only the left half of the code is kept: its width is `qr.width() / 2` at full height.
    const QImage half = qr.copy(0, 0, qr.width() / 2, qr.height());
    // A null `QImage()` is included: it must give `std::nullopt` like the other pictures.
    for (const QImage& picture : {QImage(), white, noise(QSize(640, 480)), half})
        EXPECT_EQ(BarcodeDecoder::Decode(picture), std::nullopt);
}

TEST(BarcodeDecoder, ReadsCameraFramesOfEveryCommonPixelFormat) {
    const QImage scene = OnGround(QrPicture(Address, 4), QSize(640, 480), QPoint(200, 100));
    // The same 640x480 ground with nothing on it. Each pixel format is then checked both to find
    // the code and to find nothing.
    const QImage empty = OnGround(QImage(), QSize(640, 480), QPoint());
    using F = QVideoFrameFormat;
    for (const F::PixelFormat format :
         {F::Format_BGRX8888, F::Format_XRGB8888, F::Format_RGBX8888, F::Format_Y8, F::Format_NV12,
          F::Format_YUV420P, F::Format_YUYV, F::Format_UYVY}) {
        const QVideoFrame frame = FrameOf(scene, format);
        ASSERT_TRUE(frame.isValid()) << format;
        EXPECT_EQ(BarcodeDecoder::Decode(frame), std::optional<QString>(Address)) << format;
        EXPECT_EQ(BarcodeDecoder::Decode(FrameOf(empty, format)), std::nullopt) << format;
    }
    // A default `QVideoFrame` is invalid and must give no result.
    EXPECT_EQ(BarcodeDecoder::Decode(QVideoFrame()), std::nullopt);
}

TEST(FrameDecoder, ABurstOfFramesIsThinnedToTheNewest) {
    FrameDecoder decoder;
    QSignalSpy found(&decoder, &FrameDecoder::Found);
    const QVideoFrame blank =
        FrameOf(OnGround(QImage(), QSize(640, 480), QPoint()), QVideoFrameFormat::Format_Y8);
    const QVideoFrame code = FrameOf(OnGround(QrPicture(Address, 4), QSize(640, 480), QPoint(100, 60)),
                                     QVideoFrameFormat::Format_Y8);
    // Only the first and the last of the burst are decoded: the rest were replaced while waiting.
    for (int i = 0; i < 40; ++i)
        decoder.OfferFrame(blank);
    // The code frame is offered last, after the 40 blank ones, so it is the newest when the worker
    // looks for more.
    decoder.OfferFrame(code);
    ASSERT_TRUE(QTest::qWaitFor([&] { return found.count() > 0; }, 10000));
    EXPECT_EQ(found.at(0).at(0).toString(), Address);
    // A count of 2 shows that the first blank frame and the code frame were decoded. The other 39
    // were replaced without being decoded.
    EXPECT_EQ(decoder.FramesDecoded(), 2);
}

TEST(FrameDecoder, PicturesAnswerWithWhatTheyHoldOrThatTheyHoldNothing) {
    TempEnvironment env;
    const QString withCode = env.Path(QStringLiteral("code.png"));
    ASSERT_TRUE(Rotated(QrPicture(Address), 12).save(withCode));
    const QString withoutCode = env.Path(QStringLiteral("plain.jpg"));
    ASSERT_TRUE(noise(QSize(300, 200)).save(withoutCode));
    // The file has a `.png` name but holds text, so the name alone must not make it count as a
    // picture.
    const QString notAPicture = env.WriteFile(QStringLiteral("notes.png"), "just some text");
    QImage white(200, 200, QImage::Format_RGB32);
    white.fill(Qt::white);

    const struct {
        const char* what;
        std::function<void(FrameDecoder&)> ask;
        std::optional<QString> text;
    } cases[] = {
        {"a picture file with a code", [&](FrameDecoder& d) { d.DecodeFile(withCode); }, Address},
        {"a picture file without", [&](FrameDecoder& d) { d.DecodeFile(withoutCode); }, std::nullopt},
        {"a file that is no picture", [&](FrameDecoder& d) { d.DecodeFile(notAPicture); }, std::nullopt},
        {"a missing file", [&](FrameDecoder& d) { d.DecodeFile(env.Path(QStringLiteral("gone.png"))); },
         std::nullopt},
        {"the second of two screens",
         [&](FrameDecoder& d) {
             // The code is only in the second picture, so the worker must go on past a first
             // picture that holds nothing.
             d.DecodePictures({white, QrPicture(Address)});
         },
         Address},
        {"screens without a code",
         [&](FrameDecoder& d) {
             d.DecodePictures({white, white});
         },
         std::nullopt},
        {"no screen at all", [&](FrameDecoder& d) { d.DecodePictures({}); }, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh decoder and fresh spies for each case, so the counts belong only to that one
        // request.
        FrameDecoder decoder;
        QSignalSpy found(&decoder, &FrameDecoder::Found);
        QSignalSpy nothing(&decoder, &FrameDecoder::NothingInPictures);
        c.ask(decoder);
        // Waits for either signal. The checks below then require that only the expected one
        // arrived, and exactly once.
        ASSERT_TRUE(QTest::qWaitFor([&] { return found.count() + nothing.count() > 0; }, 10000)) << c.what;
        if (c.text) {
            ASSERT_EQ(found.count(), 1) << c.what;
            EXPECT_EQ(found.at(0).at(0).toString(), *c.text) << c.what;
        } else {
            EXPECT_EQ(found.count(), 0) << c.what;
            EXPECT_EQ(nothing.count(), 1) << c.what;
        }
    }
}

} // namespace
