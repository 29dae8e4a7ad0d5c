#pragma once
// Which addresses belong to the child application's site, and the hashtag of an address.
// The site is an origin: a URL belongs to it when its scheme, host and port are the base URL's
// (letter case ignored, default ports filled in). A textual prefix test would let
// "http://127.0.0.1:80801/" pass for "http://127.0.0.1:8080", or "https://example.com.evil.net/"
// for "https://example.com".

#include <optional>

#include <QString>
#include <QUrl>

namespace TessavinBundle {

bool IsInsideSite(const QUrl& url, const QUrl& base);

// The origin as a browser writes it ("http://127.0.0.1:8080", default port left out); empty
// for a URL without a host.
QString SiteOrigin(const QUrl& base);

// The text after the first "#" up to the next "#" or the end (possibly empty), as written in the
// address; nothing when the address has no "#". A "#" inside the fragment is held as "%23" by
// QUrl and still ends the hashtag.
std::optional<QString> HashtagOf(const QUrl& url);

// True for a URL whose host is a loopback address (127.0.0.0/8, ::1) or "localhost".
bool IsLoopback(const QUrl& url);

} // namespace TessavinBundle
