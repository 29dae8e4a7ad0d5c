#pragma once
// The page's desktop rows, additions of this host: internal_printToPdf (the page saved as a PDF
// under the file services' path rules, answered as a save) and internal_startAtLogin (whether
// the application starts at login, read or set), served by the window's DesktopServices.

#include <variant>

#include <QPageLayout>
#include <QString>

#include "core/json.h"

namespace TessavinBundle {

class DesktopServices;
class FileServices;
class MethodTable;

void AddDesktopMethods(MethodTable& table, DesktopServices& desktop, const FileServices& files);

// The page layout a request for a PDF asks for: "pageSize" (a name such as "A4" or "Letter",
// letter case ignored, or {"width", "height"} in millimetres; A4 without it), "landscape"
// (false without it) and "margins" (millimetres: one number for all four sides, or {"top",
// "right", "bottom", "left"}, each 10 without it). The text says what is wrong when it cannot
// be made.
std::variant<QPageLayout, QString> PdfLayoutOf(const Json& parameters);

} // namespace TessavinBundle
