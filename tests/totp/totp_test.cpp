/*
 * Checks the TOTP class from several sides: reference codes, the edges of a time step, the
 * verification window, backup codes, Base32 encoding, the provisioning URI and its QR picture.
 * Times are built from epoch seconds in UTC through Utc. QR pictures are read back through Decode,
 * so each test compares what a scanner would see with the text ToURI returns. A subclass shows
 * that VerifyAt and ToQRCode dispatch through the virtual Generate and ToURI. The size checks show
 * that ToQRCode answers unusable sizes with a null image instead of throwing.
 */
#include "totp/totp.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <QDateTime>
#include <QImage>
#include <QTimeZone>

#include <gtest/gtest.h>

#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>

using TessavinBundle::TOTP;

namespace {

// The HMAC-SHA1 seed of the RFC 6238 reference vectors, used as it stands (not Base32).
const QString RfcSecret = QStringLiteral("12345678901234567890");

// Gives an instant from whole epoch seconds. The fixed UTC zone keeps the result the same whatever
// local zone the test machine uses.
QDateTime Utc(qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc());
}

// What an authenticator's camera would read from the picture.
std::string Decode(const QImage& image) {
    // Eight-bit grey gives one byte per pixel, which matches ImageFormat::Lum. The row stride
    // comes from bytesPerLine because QImage pads each scan line to a 32-bit boundary.
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                int(gray.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    // An empty string on a failed read never equals a non-empty URI, so a picture that cannot be
    // read fails the comparison instead of passing it.
    return result.isValid() ? result.text() : std::string();
}

} // namespace

// ---- Codes --------------------------------------------------------------------------------

struct RfcVector {
    qint64 seconds;
    // For example, 94287082 % 1000000 leaves 287082, the value Generate must return at 59 s.
    quint64 code; // the reference's eight digits reduced to six
};

// Makes gtest print a failing parameter as its seconds rather than as raw bytes.
void PrintTo(const RfcVector& v, std::ostream* os) {
    *os << v.seconds << " s";
}

class TotpRfcVectors : public ::testing::TestWithParam<RfcVector> {};

TEST_P(TotpRfcVectors, GenerateMatchesTheReference) {
    const TOTP totp(RfcSecret);
    EXPECT_EQ(totp.Generate(Utc(GetParam().seconds)), GetParam().code);
}

// The lambda names each case after its time, for example "At59". For 07081804 the reduced value is
// the integer 81804; a leading zero is not part of the number that Generate returns.
INSTANTIATE_TEST_SUITE_P(Sha1, TotpRfcVectors,
                         ::testing::Values(RfcVector{59, 94287082 % 1000000},
                                           RfcVector{1111111109, 7081804 % 1000000} /* 07081804 */,
                                           RfcVector{1111111111, 14050471 % 1000000},
                                           RfcVector{1234567890, 89005924 % 1000000},
                                           RfcVector{2000000000, 69279037 % 1000000},
                                           // Beyond 2^32 seconds: the counter must not overflow.
                                           RfcVector{20000000000, 65353130 % 1000000}),
                         [](const auto& info) { return "At" + std::to_string(info.param.seconds); });

TEST(Totp, FractionsOfASecondStayInTheirStep) {
    const TOTP totp(RfcSecret);
    // 1111111110 = 30 × 37037037, so a new step starts exactly here.
    const qint64 boundary = 1111111110; // a multiple of 30
    const quint64 code = totp.GenerateAt(double(boundary));
    // Requires the next step's code to differ, so equal codes within a step cannot come from every
    // step sharing one code.
    ASSERT_NE(code, totp.GenerateAt(double(boundary + 30)));

    // 29.9 s past the boundary must still fall in the same step. 0.1 s before it belongs to the
    // previous step.
    EXPECT_EQ(totp.GenerateAt(boundary + 29.9), code);
    // The same moment given as milliseconds, boundary × 1000 + 29900, must not round up into the
    // next step.
    EXPECT_EQ(totp.Generate(QDateTime::fromMSecsSinceEpoch(boundary * 1000 + 29900, QTimeZone::utc())), code);
    EXPECT_NE(totp.GenerateAt(boundary - 0.1), code);
}

TEST(Totp, VerifyAcceptsOneStepEitherSide) {
    const TOTP totp(RfcSecret);
    const qint64 issued = 1234567890;
    const quint64 code = totp.Generate(Utc(issued));

    struct Case {
        qint64 offset; // seconds between issuing and checking
        bool accepted;
    };
    // The expected results describe a window of one 30-second step on each side: ±30 s is accepted
    // and ±60 s is refused.
    for (const Case c : {Case{0, true}, Case{30, true}, Case{-30, true}, Case{60, false}, Case{-60, false}}) {
        const QDateTime now = Utc(issued + c.offset);
        // Codes of different steps could collide by chance; the fixed vector must not.
        if (!c.accepted) {
            ASSERT_NE(totp.Generate(now), code) << c.offset;
        }
        EXPECT_EQ(totp.VerifyAt(code, now), c.accepted) << "checked " << c.offset << " s after issuing";
    }
}

TEST(Totp, EmptySecretIsRejected) {
    // Uses try/catch rather than EXPECT_THROW so that the exception's message text can be checked
    // as well.
    try {
        TOTP totp{QString()};
        FAIL() << "an empty secret was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid TOTP Secret supplied.");
    }
    // A one-character secret is accepted and kept in Secret exactly as given.
    EXPECT_EQ(TOTP(QStringLiteral("x")).Secret, QStringLiteral("x"));
}

TEST(Totp, BackupCodes) {
    const TOTP totp(RfcSecret);
    // A zero or negative count gives an empty list instead of throwing.
    EXPECT_TRUE(totp.GenerateBackupCodes(0).empty());
    EXPECT_TRUE(totp.GenerateBackupCodes(-3).empty());

    // Each code must fall in the six-digit range, 0 to 999999.
    const std::vector<qint64> codes = totp.GenerateBackupCodes(10);
    ASSERT_EQ(codes.size(), 10u);
    for (const qint64 code : codes) {
        EXPECT_GE(code, 0);
        EXPECT_LE(code, 999999);
    }
    // Ten equal six-digit draws would mean the generator is stuck (chance 1e-54).
    EXPECT_FALSE(std::all_of(codes.begin(), codes.end(), [&](qint64 c) { return c == codes.front(); }));
}

// ---- Base32 -------------------------------------------------------------------------------

class TotpBase32 : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(TotpBase32, EncodesWithoutPadding) {
    // The encoding has no "=" padding. "f" is 8 bits, which fill two 5-bit groups, "MY".
    EXPECT_EQ(TOTP::Base32Encode(QByteArray(GetParam().first)), QString::fromLatin1(GetParam().second));
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, TotpBase32,
                         ::testing::Values(std::pair{"", ""}, std::pair{"f", "MY"}, std::pair{"fo", "MZXQ"},
                                           std::pair{"foo", "MZXW6"}, std::pair{"foob", "MZXW6YQ"},
                                           std::pair{"fooba", "MZXW6YTB"},
                                           std::pair{"foobar", "MZXW6YTBOI"}));

TEST(TotpBase32Bytes, HighBitsAndZeroBytes) {
    // The length 3 is given explicitly so that the embedded zero byte is kept instead of ending
    // the string. The 24 bits give five characters.
    EXPECT_EQ(TOTP::Base32Encode(QByteArray("\xff\x00\x80", 3)), QStringLiteral("74AIA"));
}

// ---- Provisioning URI and QR code ---------------------------------------------------------

TEST(TotpUri, ExactText) {
    const TOTP totp(QStringLiteral("abc")); // three bytes: five Base32 characters
    // Spaces become %20, and the label is the account and the domain joined by "@". The other
    // parameters are fixed: six digits, SHA1 and a 30-second period.
    EXPECT_EQ(totp.ToURI(QStringLiteral("John Smith"), QStringLiteral("example.com")),
              QStringLiteral("otpauth://totp/John%20Smith@example.com?secret=MFRGG"
                             "&issuer=Kelvarion&digits=6&algorithm=SHA1&period=30"));
    // An "@" inside a part is escaped, so the label keeps exactly one separator.
    EXPECT_TRUE(totp.ToURI(QStringLiteral("a@b"), QStringLiteral("c d"))
                    .startsWith(QStringLiteral("otpauth://totp/a%40b@c%20d?secret=MFRGG&")));
}

TEST(TotpQrCode, DecodesBackToTheUri) {
    const TOTP totp(QStringLiteral("com.example.bundle"));
    const QString account = QStringLiteral("Jane Doe");
    const QString domain = QStringLiteral("example.com");
    // A square, a wide and a tall size. Each picture must have exactly the requested dimensions
    // and still decode.
    for (const auto& [width, height] : {std::pair<qint64, qint64>{300, 300}, {420, 260}, {260, 420}}) {
        const QImage image = totp.ToQRCode(account, domain, width, height);
        ASSERT_FALSE(image.isNull()) << width << "x" << height;
        EXPECT_EQ(image.width(), width);
        EXPECT_EQ(image.height(), height);
        EXPECT_EQ(Decode(image), totp.ToURI(account, domain).toStdString()) << width << "x" << height;
    }
}

// Subclasses replace Generate and ToURI; Verify and ToQRCode must go through them.
TEST(TotpOverrides, VerifyAndQrCodeUseTheOverrides) {
    struct Fixed : TOTP {
        using TOTP::TOTP;
        // Generate always returns 42, so VerifyAt accepting 42 at an arbitrary time proves that
        // VerifyAt goes through the override.
        quint64 Generate(const QDateTime&) const override { return 42; }
        QString ToURI(const QString&, const QString&) const override {
            return QStringLiteral("otpauth://totp/fixed");
        }
    };
    const Fixed totp(QStringLiteral("com.example.bundle"));
    EXPECT_TRUE(totp.VerifyAt(42, Utc(1234567890)));
    EXPECT_EQ(Decode(totp.ToQRCode(QStringLiteral("a"), QStringLiteral("b"), 200, 200)),
              "otpauth://totp/fixed");
}

TEST(TotpQrCode, UnusableSizesGiveNoPicture) {
    const TOTP totp(QStringLiteral("com.example.bundle"));
    const qint64 beyondInt = (qint64(1) << 32) + 300; // would read as 300 if cut to 32 bits
    // Zero and negative sides, sizes too small for a readable code, and sides beyond the int
    // range.
    const std::pair<qint64, qint64> sizes[] = {
        {0, 300},         {300, 0},         {-1, 300},
        {300, -300},      {10, 10},         {300, 10},
        {beyondInt, 300}, {300, beyondInt}, {qint64(1) << 40, qint64(1) << 40}};
    for (const auto& [width, height] : sizes) {
        QImage image;
        // Bad sizes must not throw; the only sign of failure is the null image.
        EXPECT_NO_THROW(image = totp.ToQRCode(QStringLiteral("a"), QStringLiteral("b"), width, height));
        EXPECT_TRUE(image.isNull()) << width << "x" << height;
    }
}
