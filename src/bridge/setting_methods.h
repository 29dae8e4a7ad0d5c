#pragma once
// The page's setting rows: internal_settingRead answers {"name", "value"}, internal_settingWrite
// answers nothing. Both go through the window's own setting methods, and ignore an array.

namespace TessavinBundle {

class MethodTable;
class PageWindow;

void AddSettingMethods(MethodTable& table, PageWindow& window);

} // namespace TessavinBundle
