#pragma once
// The page's window rows, none of which answers: internal_windowChanged (the unsaved mark) and
// internal_quit (an exit code) ignore an array; internal_windowMessage applies a window verb and
// ignores, with a debug line, a verb it does not know.

namespace TessavinBundle {

class MethodTable;
class PageWindow;

void AddWindowMethods(MethodTable& table, PageWindow& window);

} // namespace TessavinBundle
