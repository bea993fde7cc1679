/*
 * Runs a GLib main loop on a thread of its own and serves D-Bus objects from it. The constructor
 * starts serve() and blocks until set_state() reports that the bus name was won or lost; the
 * destructor quits the loop and joins. The mutex guards the loop, the bus pointer and the state,
 * which the test's threads and the service's thread share.
 */
#include "support/fake_bus_service.h"

#include <vector>

namespace parlix::testing {

FakeBusService::FakeBusService(std::string name, std::string path, std::string xml, const GDBusInterfaceVTable& vtable,
                               void* user_data)
    : name_(std::move(name)), path_(std::move(path)), xml_(std::move(xml)), vtable_(vtable), user_data_(user_data) {
  // The thread starts in the body, after the members it reads have been initialised.
  thread_ = std::thread([this] { serve(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return state_ != State::starting; });
}

FakeBusService::~FakeBusService() {
  {
    std::lock_guard lock(mutex_);
    // g_main_loop_quit may be called from another thread; it makes g_main_loop_run in serve()
    // return, and the cleanup there follows before the join ends.
    if (loop_) g_main_loop_quit(loop_);
  }
  thread_.join();
}

bool FakeBusService::owned() const {
  std::lock_guard lock(mutex_);
  return state_ == State::owned;
}

bool FakeBusService::emit_signal(const char* interface, const char* member, GVariant* parameters, const char* path,
                                 const char* destination) {
  std::lock_guard lock(mutex_);
  if (!bus_) {
    // The caller hands over a floating reference, so without a bus it is sunk and released here,
    // or it would leak. With a bus, the emit call takes it.
    g_variant_unref(g_variant_ref_sink(parameters));
    return false;
  }
  return g_dbus_connection_emit_signal(bus_, destination, path ? path : path_.c_str(), interface, member, parameters,
                                       nullptr);
}

void FakeBusService::set_state(State state) {
  {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  changed_.notify_all();
}

void FakeBusService::serve() {
  GMainContext* context = g_main_context_new();
  // GDBus delivers method calls and name callbacks to the context that is the thread's default at
  // registration, so this push has to come before both.
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  {
    std::lock_guard lock(mutex_);
    loop_ = loop;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A connection opened by address is private to this service, unlike the shared one from
  // g_bus_get_sync, so it has its own unique name.
  GDBusConnection* bus = address && info ? g_dbus_connection_new_for_address_sync(
                                               address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr)
                                         : nullptr;
  g_free(address);
  std::vector<guint> objects;
  // A non-null bus implies that the XML parsed, so info can be read here. The objects are
  // registered before the name is requested: a client that sees the name finds them in place.
  for (GDBusInterfaceInfo** i = bus ? info->interfaces : nullptr; i && *i; ++i)
    if (const guint object =
            g_dbus_connection_register_object(bus, path_.c_str(), *i, &vtable_, user_data_, nullptr, nullptr))
      objects.push_back(object);
  const guint owner = bus ? g_bus_own_name_on_connection(
                                bus, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                [](GDBusConnection*, const gchar*, gpointer self) {
                                  static_cast<FakeBusService*>(self)->set_state(State::owned);
                                },
                                [](GDBusConnection*, const gchar*, gpointer self) {
                                  static_cast<FakeBusService*>(self)->set_state(State::lost);
                                },
                                this, nullptr)
                          : 0;
  // Without a bus nothing would end the loop.
  if (bus) {
    {
      std::lock_guard lock(mutex_);
      bus_ = bus;
    }
    g_main_loop_run(loop);
    // Taking the lock waits for a running emit_signal() to finish; later ones see null and return
    // false, so the connection can then be closed.
    std::lock_guard lock(mutex_);
    bus_ = nullptr;
  } else {
    set_state(State::lost);
  }
  if (owner) g_bus_unown_name(owner);
  for (const guint object : objects) g_dbus_connection_unregister_object(bus, object);
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  if (info) g_dbus_node_info_unref(info);
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace parlix::testing
