/*
 * Shows a file in the desktop's file manager. reveal() first makes a blocking D-Bus call through
 * show_items, which folds every failure, from a missing session bus to an error reply, into false.
 * It then falls back to xdg-open on the parent folder, which opens the folder without pointing out
 * the file. Only a failed start of xdg-open reaches the caller as an error.
 */
#include "platform/linux/desktop/file_manager_reveal.h"

#include <gio/gio.h>

#include <memory>

namespace parlix::platform {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GCharFree {
  void operator()(gchar* s) const { g_free(s); }
};

bool show_items(const std::filesystem::path& file) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw),
                                                                  reinterpret_cast<void (*)(void*)>(g_object_unref));
  ErrorPtr error(raw);
  if (!bus) return false;
  std::unique_ptr<gchar, GCharFree> uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
  // The conversion fails for a relative path, so such a file goes straight to the folder fallback.
  if (!uri) return false;
  const gchar* uris[] = {uri.get(), nullptr};
  // GLib wants an empty error slot for each call; the earlier error, if any, already belongs to
  // `error`.
  raw = nullptr;
  // "^ass" packs the null-terminated array as a string list, followed by an empty startup id; the
  // call waits at most 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
  error.reset(raw);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

class FileManagerReveal final : public FileReveal {
 public:
  std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
    if (show_items(file)) return {};
    const std::string folder = file.parent_path().string();
    const gchar* argv[] = {"xdg-open", folder.c_str(), nullptr};
    GError* raw = nullptr;
    const gboolean started = g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                                           nullptr, nullptr, nullptr, &raw);
    ErrorPtr error(raw);
    if (!started) return std::unexpected(std::string(error ? error->message : "cannot start xdg-open"));
    return {};
  }
};

}  // namespace

std::shared_ptr<FileReveal> make_file_manager_reveal() { return std::make_shared<FileManagerReveal>(); }

}  // namespace parlix::platform
