#pragma once
// Desktop notifications through libnotify (org.freedesktop.Notifications on the session bus),
// sent from one notifier thread of their own.
#include <memory>

#include "platform/notifier.h"

namespace parlix::platform {

std::shared_ptr<Notifier> make_libnotify_notifier();

}  // namespace parlix::platform
