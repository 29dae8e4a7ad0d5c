#pragma once
// The page's method table as this host puts it together: each family's rows, declared beside the
// service they serve and handed their service here, in the order the table tries them (the first
// row whose name matches wins, so the order is part of the page's contract). A new family is one
// line here.

namespace TessavinBundle {

class DesktopServices;
class FileServices;
class MediaAnswers;
class MethodTable;
class PageWindow;

void AddPageMethods(MethodTable& table, PageWindow& window, const FileServices& files,
                    DesktopServices& desktop, MediaAnswers& devices);

} // namespace TessavinBundle
