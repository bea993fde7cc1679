#pragma once
// Where the desktop portal's interfaces live on the session bus.

namespace parlix::platform {

inline constexpr char kDesktopPortal[] = "org.freedesktop.portal.Desktop";
inline constexpr char kDesktopPortalPath[] = "/org/freedesktop/portal/desktop";
inline constexpr char kRemoteDesktopInterface[] = "org.freedesktop.portal.RemoteDesktop";

}  // namespace parlix::platform
