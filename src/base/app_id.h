#pragma once
// The application's id: the GApplication's name, the desktop file's and the one the desktop
// shows for our notifications, shortcuts and sound streams.

namespace parlix {

inline constexpr char kAppId[] = "com.parlix.app";

}  // namespace parlix
