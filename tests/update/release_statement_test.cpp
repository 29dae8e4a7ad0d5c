/*
 * Tests the release statement that a project signs: its one canonical text, its JSON record, and
 * the checks a host makes before it takes a release. The helpers build two statements, an older
 * form with neither application nor expiry and a full one that adds both. They also build an offer
 * that mirrors a statement, and terms set a day before the sample expires. Each test signs with
 * freshly generated keys, then changes one thing at a time and checks the exact refusal text, or
 * std::nullopt when the release is taken.
 */
#include <gtest/gtest.h>

#include "update/release_statement.h"
#include "update/signature.h"

using namespace TessavinBundle;

namespace {

// Given in UTC, so the canonical text writes it as 2031-05-06T07:08:09Z; the expiry tests count
// their times from it.
const QDateTime Expiry = QDateTime(QDate(2031, 5, 6), QTime(7, 8, 9), Qt::UTC);
// The application that offerOf always puts in an offer, even for a statement of the older form,
// which names none.
const QString App = QStringLiteral("org.example.app");

// A statement of the older form: no application, no expiry.
ReleaseStatement legacySample() {
    ReleaseStatement statement;
    statement.Role = QStringLiteral("child");
    statement.Platform = QStringLiteral("linux");
    statement.Family = QStringLiteral("x86");
    statement.Version = 3;
    statement.Size = 1234;
    // 32 bytes, the length of a SHA-256 digest; the canonical text writes them as 64 hexadecimal
    // digits, and one byte fewer is refused.
    statement.Sha256 = QByteArray(32, '\xab');
    statement.File = QStringLiteral("child-3.zip");
    return statement;
}

ReleaseStatement sample() {
    // Built on the older form, so both canonical texts share the same field lines and differ only
    // in header and trailing members.
    ReleaseStatement statement = legacySample();
    statement.App = App;
    statement.Expires = Expiry;
    return statement;
}

ReleaseOffer offerOf(const ReleaseStatement& statement) {
    // The application is the constant App, not statement.App, so an offer for an older-form
    // statement still names an application.
    return {statement.Role, statement.Platform, statement.Family, statement.Version, statement.File, App};
}

// A day before the sample expires.
ReleaseTerms current(bool allowLegacy = false) {
    // ReleaseTerms is the time of the check and whether the older form is allowed; Expiry less one
    // day is 2031-05-05T07:08:09Z, inside the window.
    return {Expiry.addDays(-1), allowLegacy};
}

TEST(ReleaseStatement, HasOneCanonicalText) {
    // Every signed release depends on these bytes: changing them breaks every published one. The
    // older form keeps its exact bytes, so what was signed before still verifies.
    const QByteArray fields = "role: child\n"
                              "platform: linux\n"
                              "family: x86\n"
                              "version: 3\n"
                              "size: 1234\n"
                              "sha256: " +
                              QByteArray(32, '\xab').toHex() +
                              "\n"
                              "file: child-3.zip\n";
    // The header's number tells the forms apart: 1 for the older form, and 2 when the app and
    // expires lines follow the file line.
    EXPECT_EQ(CanonicalStatement(legacySample()), "tessavinbundle release statement 1\n" + fields);
    EXPECT_EQ(CanonicalStatement(sample()), "tessavinbundle release statement 2\n" + fields +
                                                "app: org.example.app\n"
                                                "expires: 2031-05-06T07:08:09Z\n");
    // A time given in another zone is written in UTC.
    ReleaseStatement elsewhere = sample();
    // Two hours east of UTC is 09:08:09+02:00, the same instant, so the text must still end in
    // 07:08:09Z.
    elsewhere.Expires = Expiry.toOffsetFromUtc(2 * 3600);
    EXPECT_EQ(CanonicalStatement(elsewhere), CanonicalStatement(sample()));

    // A field that could blur the lines, or that no host could match, has no canonical form.
    const std::vector<std::pair<const char*, std::function<void(ReleaseStatement&)>>> refused = {
        {"role host", [](ReleaseStatement& s) { s.Role = QStringLiteral("host"); }},
        {"platform in capitals", [](ReleaseStatement& s) { s.Platform = QStringLiteral("Linux"); }},
        {"empty family", [](ReleaseStatement& s) { s.Family.clear(); }},
        {"family with a line break", [](ReleaseStatement& s) { s.Family = QStringLiteral("x86\nsize: 1"); }},
        {"short digest", [](ReleaseStatement& s) { s.Sha256.chop(1); }},
        {"file in a folder", [](ReleaseStatement& s) { s.File = QStringLiteral("dl/child.zip"); }},
        {"file with a line break", [](ReleaseStatement& s) { s.File = QStringLiteral("a\nfile: b"); }},
        {"file ..", [](ReleaseStatement& s) { s.File = QStringLiteral(".."); }},
        {"no file", [](ReleaseStatement& s) { s.File.clear(); }},
        {"application without expiry", [](ReleaseStatement& s) { s.Expires = {}; }},
        {"expiry without application", [](ReleaseStatement& s) { s.App.clear(); }},
        {"application with a line break",
         [](ReleaseStatement& s) { s.App = QStringLiteral("org.example\nfile: b"); }},
        {"application with a blank", [](ReleaseStatement& s) { s.App = QStringLiteral("org.example app"); }},
        {"application ending in a dot", [](ReleaseStatement& s) { s.App = QStringLiteral("org.example."); }},
        {"expiry beyond the year 9999", [](ReleaseStatement& s) { s.Expires = Expiry.addYears(8000); }},
    };
    // Each change starts from a fresh sample, so each case carries exactly one flaw.
    for (const auto& [what, change] : refused) {
        ReleaseStatement statement = sample();
        change(statement);
        // The case's name is printed if CanonicalStatement accepts the flawed statement.
        EXPECT_THROW(CanonicalStatement(statement), std::invalid_argument) << what;
    }
}

TEST(ReleaseStatement, ARecordReadsBackAsItWasSignedAndAMalformedOneNamesItsFlaw) {
    const SigningKeys keys = GenerateSigningKeys();
    // A fresh key pair each run, so the record's signature differs from run to run; only the
    // read-back is compared with it.
    const SignedRelease release = SignRelease(sample(), keys.SecretKey);
    const Json record = ReleaseToJson(release);
    EXPECT_EQ(record.at("app"), "org.example.app");
    EXPECT_EQ(record.at("expires"), "2031-05-06T07:08:09Z");
    const SignedRelease read = ReleaseFromJson(record);
    // Comparing canonical texts covers every field at once, including the expiry's time zone.
    EXPECT_EQ(CanonicalStatement(read.Statement), CanonicalStatement(sample()));
    EXPECT_EQ(read.Signature, release.Signature);
    // A record of the older form has neither member and reads back as that form.
    const Json legacy = ReleaseToJson(SignRelease(legacySample(), keys.SecretKey));
    // Both members are absent, not empty, in a record of the older form.
    EXPECT_FALSE(legacy.contains("app") || legacy.contains("expires"));
    EXPECT_TRUE(IsLegacyStatement(ReleaseFromJson(legacy).Statement));

    // One malformed record: the member to change, the value it gets, and a part of the message
    // that must name the flaw.
    struct Case {
        const char* member;
        Json value; // null: removed
        const char* flaw;
    };
    const std::vector<Case> cases = {
        {"role", nullptr, "no \"role\""},
        {"version", "3", "\"version\" is not a whole number"},
        {"version", 3.5, "\"version\" is not a whole number"},
        {"size", -1, "\"size\" is not a whole number"},
        {"sha256", std::string(63, 'a'), "\"sha256\" is not 64 hexadecimal digits"},
        {"signature", "%%%", "\"signature\" is not the Base64 of 64 bytes"},
        {"signature", "AAAA", "\"signature\" is not the Base64 of 64 bytes"},
        {"file", "../x.zip", "is not a file name"},
        {"family", 86, "\"family\" is not a text"},
        {"app", 7, "\"app\" is not a text"},
        {"app", nullptr, "no \"app\""},
        {"app", "", "is not a bundle identifier"},
        {"expires", nullptr, "no \"expires\""},
        {"expires", 1951196889, "\"expires\" is not a text"},
        {"expires", "2031-02-30T07:08:09Z", "\"expires\" is not a time"},
        {"expires", "2031-05-06 07:08:09", "\"expires\" is not a time"},
        {"expires", "2031-05-06T07:08:09+02:00", "\"expires\" is not a time"},
        {"expires", "2031-05-06T24:00:00Z", "\"expires\" is not a time"},
    };
    for (const Case& c : cases) {
        Json changed = record;
        // A null value means the member is erased, so these cases never set a member to JSON null.
        if (c.value.is_null())
            changed.erase(c.member);
        else
            changed[c.member] = c.value;
        try {
            ReleaseFromJson(changed);
            // Reaching this line means a malformed record was read without an error.
            ADD_FAILURE() << c.member << ": read";
        } catch (const std::invalid_argument& error) {
            // The flaw only has to appear somewhere in the message, so the message may carry more
            // around it.
            EXPECT_NE(std::string(error.what()).find(c.flaw), std::string::npos)
                << c.member << ": " << error.what();
        }
    }
    // A record that is not an object at all is refused too.
    EXPECT_THROW(ReleaseFromJson(Json::array()), std::invalid_argument);
}

TEST(ReleaseStatement, BindsEveryFieldToTheSignature) {
    const SigningKeys keys = GenerateSigningKeys();
    const QString key = QString::fromLatin1(keys.PublicKey.toBase64());
    const SignedRelease release = SignRelease(sample(), keys.SecretKey);
    // std::nullopt means nothing was refused: the genuine record, the matching offer and a time
    // before expiry.
    EXPECT_EQ(ReleaseRefusal(release, offerOf(sample()), key, current()), std::nullopt);

    // A record changed after signing, in any field, no longer carries the signature; nor does one
    // whose application and expiry were taken away to pass for the older form.
    const std::vector<std::pair<const char*, std::function<void(ReleaseStatement&)>>> alterations = {
        {"role", [](ReleaseStatement& s) { s.Role = QStringLiteral("parent"); }},
        {"platform", [](ReleaseStatement& s) { s.Platform = QStringLiteral("macos"); }},
        {"family", [](ReleaseStatement& s) { s.Family = QStringLiteral("arm"); }},
        {"version", [](ReleaseStatement& s) { s.Version = 4; }},
        {"size", [](ReleaseStatement& s) { s.Size = 1235; }},
        {"sha256", [](ReleaseStatement& s) { s.Sha256[0] = '\xac'; }},
        {"file", [](ReleaseStatement& s) { s.File = QStringLiteral("child-4.zip"); }},
        {"app", [](ReleaseStatement& s) { s.App = QStringLiteral("org.example.other"); }},
        {"expires", [](ReleaseStatement& s) { s.Expires = s.Expires.addYears(10); }},
        {"the older form",
         [](ReleaseStatement& s) {
             s.App.clear();
             s.Expires = {};
         }},
    };
    for (const auto& [field, alter] : alterations) {
        // The copy keeps the original signature while its statement is changed under it.
        SignedRelease altered = release;
        alter(altered.Statement);
        ReleaseOffer offer = offerOf(altered.Statement);
        // The offer follows the altered statement, so an offer mismatch cannot be what refuses it.
        // For the older form the empty application is filled with App, and current(true) allows
        // that form, so only the signature is left to fail. Ten more years of expiry still lie
        // ahead of current(), so that case also fails on the signature alone.
        offer.App = altered.Statement.App.isEmpty() ? App : altered.Statement.App;
        EXPECT_EQ(ReleaseRefusal(altered, offer, key, current(true)),
                  QStringLiteral("the release statement's signature does not match the project's public key"))
            << field;
    }
    // A genuine statement signed by another key pair is refused just as an altered one is.
    const SigningKeys stranger = GenerateSigningKeys();
    EXPECT_EQ(ReleaseRefusal(SignRelease(sample(), stranger.SecretKey), offerOf(sample()), key, current()),
              QStringLiteral("the release statement's signature does not match the project's public key"));
    // A public key that does not decode to an Ed25519 key is named as such, before any signature
    // check.
    EXPECT_EQ(ReleaseRefusal(release, offerOf(sample()), QStringLiteral("AAAA"), current()),
              QStringLiteral("the project's public key is not a Base64 Ed25519 key"));
}

TEST(ReleaseStatement, AGenuineStatementCoversOnlyTheOfferItNames) {
    const SigningKeys keys = GenerateSigningKeys();
    const QString key = QString::fromLatin1(keys.PublicKey.toBase64());
    const SignedRelease release = SignRelease(sample(), keys.SecretKey);
    const std::vector<std::tuple<const char*, std::function<void(ReleaseOffer&)>, QString>> cases = {
        {"the host acting on a child release", [](ReleaseOffer& o) { o.Role = QStringLiteral("parent"); },
         QStringLiteral("the signed release is for the child, not the host")},
        {"another platform", [](ReleaseOffer& o) { o.Platform = QStringLiteral("macos"); },
         QStringLiteral("the signed release is for the platform linux, not macos")},
        {"another family", [](ReleaseOffer& o) { o.Family = QStringLiteral("arm"); },
         QStringLiteral("the signed release is for the family x86, not arm")},
        {"an older release offered as newer", [](ReleaseOffer& o) { o.Version = 7; },
         QStringLiteral("the signed release is version 3, not the offered 7")},
        {"another file name", [](ReleaseOffer& o) { o.File = QStringLiteral("host-3.deb"); },
         QStringLiteral("the signed release is the file \"child-3.zip\", not \"host-3.deb\"")},
        {"another application sharing the key",
         [](ReleaseOffer& o) { o.App = QStringLiteral("org.example.b"); },
         QStringLiteral("the signed release is for the application org.example.app, not org.example.b")},
    };
    // Each case changes one field of an otherwise matching offer; the message gives the signed
    // value first, then the offered one.
    for (const auto& [what, change, expected] : cases) {
        ReleaseOffer offer = offerOf(sample());
        change(offer);
        EXPECT_EQ(ReleaseRefusal(release, offer, key, current()), expected) << what;
    }

    // It counts until the moment it expires, not from then on.
    const QString expired = QStringLiteral("the signed release expired at 2031-05-06T07:08:09Z (the manifest "
                                           "may be an old copy that hides newer releases)");
    // The expiry is exclusive: one second before it the release is taken, and at the instant
    // itself it is refused.
    EXPECT_EQ(ReleaseRefusal(release, offerOf(sample()), key, {Expiry.addSecs(-1)}), std::nullopt);
    EXPECT_EQ(ReleaseRefusal(release, offerOf(sample()), key, {Expiry}), expired);
    // Allowing the older form does not lift the expiry of a statement that names one.
    EXPECT_EQ(ReleaseRefusal(release, offerOf(sample()), key, {Expiry.addYears(1), true}), expired);

    // The older form is taken only when the project allows it.
    const SignedRelease legacy = SignRelease(legacySample(), keys.SecretKey);
    // The older form passes the signature check but is refused unless the terms allow it; the
    // message says how to sign again or how to allow it.
    EXPECT_EQ(ReleaseRefusal(legacy, offerOf(legacySample()), key, current()),
              QStringLiteral("the release statement names no application and no expiry (made by an older "
                             "tessavinbundle-sign); sign it again with tessavinbundle-sign entry --app, or "
                             "allow such statements with AllowLegacyReleaseStatements"));
    EXPECT_EQ(ReleaseRefusal(legacy, offerOf(legacySample()), key, current(true)), std::nullopt);
    // Even when allowed, a statement of the older form is still bound to its version.
    ReleaseOffer newer = offerOf(legacySample());
    newer.Version = 7;
    EXPECT_EQ(ReleaseRefusal(legacy, newer, key, current(true)),
              QStringLiteral("the signed release is version 3, not the offered 7"));

    // A release for every family serves each of them.
    ReleaseStatement everyFamily = sample();
    // AnyFamily as the family makes one signed release serve an offer of any family, x86 or arm
    // alike.
    everyFamily.Family = QString::fromLatin1(AnyFamily);
    const SignedRelease forAll = SignRelease(everyFamily, keys.SecretKey);
    for (const char* family : {"x86", "arm"}) {
        ReleaseOffer offer = offerOf(sample());
        offer.Family = QString::fromLatin1(family);
        EXPECT_EQ(ReleaseRefusal(forAll, offer, key, current()), std::nullopt) << family;
    }
}

TEST(ReleaseStatement, ThePayloadMustBeTheStatedBytes) {
    const ReleaseStatement statement = sample();
    // The size is checked before the digest, and each message names its own mismatch.
    EXPECT_EQ(PayloadRefusal(statement, 1234, statement.Sha256), std::nullopt);
    EXPECT_EQ(PayloadRefusal(statement, 1000, statement.Sha256),
              QStringLiteral("the download has 1000 bytes, the signed release 1234"));
    EXPECT_EQ(PayloadRefusal(statement, 1234, QByteArray(32, '\0')),
              QStringLiteral("the download's SHA-256 is not the signed release's"));
}

// Query and fragment are dropped and percent escapes decoded; an escaped slash survives as a
// slash, and a trailing slash or a bare host gives an empty name.
TEST(AddressFileName, IsTheDecodedLastPathSegment) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"https://h.example/dl/child-3.zip?x=1#top", "child-3.zip"},
        {"https://h.example/dl/my%20app.deb", "my app.deb"},
        {"https://h.example/dl/a%2Fb.zip", "a/b.zip"}, // refused later as a file name
        {"https://h.example/dl/", ""},
        {"https://h.example", ""},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(AddressFileName(QString::fromLatin1(address)), QString::fromUtf8(expected)) << address;
}

} // namespace
