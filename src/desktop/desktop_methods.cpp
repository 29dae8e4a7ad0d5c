/*
 * Builds the page layout of a PDF request and registers two bridge methods. internal_printToPdf
 * checks the target path through FileServices::BeginSave, then builds the layout with PdfLayoutOf,
 * then asks PagePrinting for the PDF bytes. The reply is sent later, from PagePrinting's callback,
 * after WriteBytes has written the file. internal_startAtLogin optionally sets the login item and
 * then reads it back. Problems with page size and margins come back as text in the variant rather
 * than as exceptions, so each can be answered as a failed save.
 */
#include "desktop/desktop_methods.h"

#include <cmath>

#include <QPageSize>
#include <QRectF>
#include <QSizeF>

#include "bridge/method_table.h"
#include "core/errors.h"
#include "core/json_parameters.h"
#include "desktop/desktop_services.h"
#include "desktop/page_printing.h"
#include "files/file_services.h"
#include "platform/start_at_login.h"

namespace TessavinBundle {

namespace {

using T = Shape::Type;

// Margins a PDF gets where the request names none: text does not run to the paper's edge.
constexpr double DefaultMarginMm = 10;
// The largest page side taken, in millimetres: far beyond any paper, short of absurd sizes.
constexpr double LargestSideMm = 10000;

// A length in millimetres from the request; nullopt for anything but a finite number from 0 on.
std::optional<double> millimetres(const Json& value) {
    // Only JSON numbers count; the text "10" is refused here, unlike in the Parameters
    // conversions. Zero is accepted, so a margin may be 0, but pageSizeOf still refuses a side of
    // 0.
    if (!value.is_number())
        return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < 0)
        return std::nullopt;
    return number;
}

// Absent or null gives A4. A name is compared, ignoring letter case, with Qt's key of every page
// size id from 0 through LastPageSize except Custom, so "letter" finds Letter. An object needs
// both sides. Any other type, or an object that fails the checks, falls through to the message at
// the end.
std::variant<QPageSize, QString> pageSizeOf(const Json& parameters) {
    const auto given = parameters.find("pageSize");
    if (given == parameters.end() || given->is_null())
        return QPageSize(QPageSize::A4);
    if (given->is_string()) {
        const QString name = QString::fromStdString(given->get<std::string>()).trimmed();
        for (int id = 0; id <= int(QPageSize::LastPageSize); ++id) {
            const auto size = QPageSize::PageSizeId(id);
            if (size != QPageSize::Custom && QPageSize::key(size).compare(name, Qt::CaseInsensitive) == 0)
                return QPageSize(size);
        }
        return QStringLiteral("The page size \"%1\" is not known: name one such as A4 or Letter, or give "
                              "{\"width\", \"height\"} in millimetres.")
            .arg(name);
    }
    if (given->is_object()) {
        // A side that is missing or no length reads as 0, which no page has.
        const auto side = [&](const char* name) {
            return given->contains(name) ? millimetres(given->at(name)).value_or(0.0) : 0.0;
        };
        const double width = side("width");
        const double height = side("height");
        // Example: {"width": 210, "height": 297} is accepted. A width of 0, a missing height, or a
        // side of 20000 gives the message below.
        if (width > 0 && height > 0 && width <= LargestSideMm && height <= LargestSideMm)
            return QPageSize(QSizeF(width, height), QPageSize::Millimeter, QString(), QPageSize::ExactMatch);
    }
    return QStringLiteral("The page size needs a name such as A4, or a width and a height in millimetres "
                          "(more than 0, at most %1).")
        .arg(LargestSideMm);
}

// Absent or null gives 10 mm on every side. A number applies to all four sides. In an object, each
// named side replaces its default and the others stay 10: {"top": 0} gives left 10, top 0, right
// 10, bottom 10. Arrays, texts and negative values give the message.
std::variant<QMarginsF, QString> marginsOf(const Json& parameters) {
    const auto given = parameters.find("margins");
    if (given == parameters.end() || given->is_null())
        return QMarginsF(DefaultMarginMm, DefaultMarginMm, DefaultMarginMm, DefaultMarginMm);
    const QString wrong =
        QStringLiteral("The margins are millimetres from 0 on: one number for every side, or "
                       "{\"top\", \"right\", \"bottom\", \"left\"}.");
    if (given->is_number()) {
        const auto all = millimetres(*given);
        if (!all)
            return wrong;
        return QMarginsF(*all, *all, *all, *all);
    }
    if (!given->is_object())
        return wrong;
    double sides[4] = {DefaultMarginMm, DefaultMarginMm, DefaultMarginMm, DefaultMarginMm};
    // This order matches QMarginsF's constructor arguments (left, top, right, bottom), so sides[]
    // is passed straight through below.
    const char* names[4] = {"left", "top", "right", "bottom"};
    for (int i = 0; i < 4; ++i) {
        if (!given->contains(names[i]))
            continue;
        const auto side = millimetres(given->at(names[i]));
        if (!side)
            return wrong;
        sides[i] = *side;
    }
    return QMarginsF(sides[0], sides[1], sides[2], sides[3]);
}

} // namespace

// The size is checked first, then the margins, and the first problem found is the answer. The
// layout is first built with no margins so that the size of its paper, in the chosen orientation,
// can be measured against the margins.
std::variant<QPageLayout, QString> PdfLayoutOf(const Json& parameters) {
    const auto size = pageSizeOf(parameters);
    if (const auto* problem = std::get_if<QString>(&size))
        return *problem;
    const auto margins = marginsOf(parameters);
    if (const auto* problem = std::get_if<QString>(&margins))
        return *problem;
    const auto landscape = parameters.find("landscape");
    // Absent means portrait. A present value goes through ToBoolean, so "true" and 1 both select
    // landscape, and an object or array throws MalformedRequest from here.
    const bool isLandscape = landscape != parameters.end() && Parameters::ToBoolean(*landscape, "landscape");
    const QPageLayout layout(std::get<QPageSize>(size),
                             isLandscape ? QPageLayout::Landscape : QPageLayout::Portrait, QMarginsF(),
                             QPageLayout::Millimeter);
    const QMarginsF& m = std::get<QMarginsF>(margins);
    // fullRect follows the orientation: A4 in landscape measures 297 by 210.
    const QSizeF paper = layout.fullRect(QPageLayout::Millimeter).size();
    // Example: A4 portrait is 210 mm wide, so left and right margins of 105 each add up to 210 and
    // are refused.
    if (m.left() + m.right() >= paper.width() || m.top() + m.bottom() >= paper.height())
        return QStringLiteral("The margins leave no room on a page of %1 by %2 mm.")
            .arg(paper.width(), 0, 'f', 1)
            .arg(paper.height(), 0, 'f', 1);
    QPageLayout withMargins = layout;
    // Setting the minimum to zero lets every margin from 0 upward pass setMargins' lower bound.
    withMargins.setMinimumMargins(QMarginsF());
    // setMargins reports false when Qt refuses the margins for this layout.
    if (!withMargins.setMargins(m))
        return QStringLiteral("The margins do not fit on the page.");
    return withMargins;
}

// Both handlers capture desktop and files by reference, so both must outlive every call made
// through the table.
void AddDesktopMethods(MethodTable& table, DesktopServices& desktop, const FileServices& files) {
    // Answered as internal_fileSave is: the path checked first (a refused one is answered at once,
    // nothing printed), then the PDF written whole into its place.
    table.AddReplying(
        QStringLiteral("internal_printToPdf"),
        Shape::Object({Shape::Required("path", T::Text), Shape::Optional("pageSize", T::Any),
                       Shape::Optional("landscape", T::Boolean), Shape::Optional("margins", T::Any)}),
        [&desktop, &files](const Json& p, const MethodTable::Reply& reply) {
            // When BeginSave gives no path, its answer already holds the refusal and is sent as it
            // stands.
            FileServices::SaveTarget target = files.BeginSave(Parameters::Text(p, "path"));
            if (!target.Path) {
                reply(target.Answer);
                return;
            }
            // Failures reuse the answer BeginSave prepared and mark it with result false and a
            // message, so every reply to this method has the same shape.
            const auto refuse = [&](const QString& why) {
                target.Answer["result"] = false;
                target.Answer["errorMessage"] = why.toStdString();
                reply(target.Answer);
            };
            // The path is checked before the layout, so a refused path is answered even when the
            // layout is also wrong.
            const auto layout = PdfLayoutOf(p);
            if (const auto* problem = std::get_if<QString>(&layout))
                return refuse(*problem);
            // This is null until DesktopServices::Attach has run.
            PagePrinting* printing = desktop.Printing();
            if (!printing)
                return refuse(QStringLiteral("There is no page to print."));
            // The reply is sent from this callback, after the handler has returned. The answer is
            // moved in and the path and reply are copied in, because target goes out of scope. The
            // lambda is mutable so the answer can be filled.
            printing->PrintToPdf(
                std::get<QPageLayout>(layout), [reply, answer = std::move(target.Answer),
                                                path = *target.Path](const QByteArray& pdf) mutable {
                    // Empty bytes count as a failed print, and nothing is written to the path.
                    if (pdf.isEmpty()) {
                        answer["result"] = false;
                        answer["errorMessage"] = "The page could not be printed.";
                    } else {
                        // WriteBytes records the outcome of the write in the answer.
                        FileServices::WriteBytes(answer, path,
                                                 std::string_view(pdf.constData(), size_t(pdf.size())));
                    }
                    reply(answer);
                });
        });
    // {} reads, {"enabled": true|false} sets; answered {"result", "enabled"}, with the reason on
    // failure (then "enabled" is what holds, as far as it can be read).
    table.Add(QStringLiteral("internal_startAtLogin"),
              Shape::Object({Shape::Optional("enabled", T::Boolean)}), [&desktop](const Json& p) -> Answer {
                  Json answer = Json::object();
                  answer["result"] = true;
                  // Without a login item there is nothing to read or set, so enabled is reported
                  // as false.
                  if (!desktop.LoginItem()) {
                      answer["result"] = false;
                      answer["enabled"] = false;
                      answer["errorMessage"] = "This window cannot start at login.";
                      return answer;
                  }
                  const Platform::LoginItem& item = *desktop.LoginItem();
                  // Reports the state that actually holds after a failure. When even reading it
                  // throws, enabled falls back to false.
                  const auto failed = [&](const char* message, std::optional<int> errorNumber) {
                      answer["result"] = false;
                      try {
                          answer["enabled"] = Platform::StartsAtLogin(item);
                      } catch (const std::exception&) {
                          answer["enabled"] = false;
                      }
                      if (errorNumber)
                          answer["errorNumber"] = *errorNumber;
                      answer["errorMessage"] = message;
                  };
                  // The state is set only when the key is given, and is always read back, so
                  // "enabled" reports what the system holds rather than what was asked. A
                  // MalformedRequest from Parameters::Boolean is not caught by the handlers below
                  // and leaves this handler.
                  try {
                      if (p.contains("enabled"))
                          Platform::SetStartAtLogin(item, Parameters::Boolean(p, "enabled"));
                      answer["enabled"] = Platform::StartsAtLogin(item);
                  } catch (const IOError& error) {
                      failed(error.what(), error.ErrorNumber());
                  } catch (const BundleError& error) {
                      failed(error.what(), std::nullopt);
                  }
                  return answer;
              });
}

} // namespace TessavinBundle
