#pragma once
// The accessibility lane's desktop: Xvfb (with a tray), a private session bus with a stand-in
// settings portal on it that states reduced motion and higher contrast, and the accessibility
// bus with assistive technology switched on, all made before the application object, which then
// starts as it would under a screen reader. The tree is read from outside the process, with
// pyatspi, as a screen reader reads it.

#include <QString>

#include "core/json.h"

namespace TessavinBundle::Testing {

// Why the lane cannot run here; empty when it can.
QString AccessibilityProblem();

// The application's tree as read_tree.py prints it (depth, role, name, description, states of
// each element in tree order); an empty array when it could not be read. The event loop runs
// meanwhile: the application answers the reader's questions itself.
Json ReadAccessibleTree();

// The first element of the tree with this role and name; null when none.
Json FindAccessible(const Json& tree, const std::string& role, const std::string& name);

} // namespace TessavinBundle::Testing
