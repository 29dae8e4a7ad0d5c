#pragma once
// What the window system lets an application know and do about its own windows. One .cpp per
// OS: on Linux it depends on the session's window system (X11 or Wayland), macOS allows all.

namespace TessavinBundle::Platform {

// Whether the application can read and set where its windows are on the screen. A Wayland
// compositor places every window itself and never tells a client where it put one.
bool WindowPlacesAreKnown();

// Whether the window system reports a window's minimised state back to the application, so
// that showing it normally again brings it back. Wayland lets a client ask to be minimised but
// never says whether it is, nor lets it undo that except by showing the window anew.
bool MinimisedStateIsReported();

} // namespace TessavinBundle::Platform
