// The page's end-to-end test host. Below http://127.0.0.1:<random port>/<random token>/ it
// serves the embedded page (GET), the page's messages (POST bridge) and the events (GET events,
// as Server-Sent Events), handing every message to the same page channel and command
// dispatcher as the window. It runs the application's own setup step over the platform fakes,
// with every outside service pointed at a fake server on 127.0.0.1 (routes nobody scripted
// answer 404). For the tests, POST test/emit with {"event": name, "payload": value} emits an
// event through the application handle; POST test/platform changes the platform fakes and
// GET test/service-requests lists what reached the fake services and POST test/services makes
// them hang (see the functions below);
// test_routes.h has the tray, file chooser and microphone routes.
//
// A bridge answer is 200 with the reply's JSON text, or with the error text and the header
// "Parlix-Reply: error".
//
// Prints "PARLIX_TEST_HOST <page url>", then "PARLIX_TEST_SERVICES <fake services' base url>" on
// standard output once it listens; ends on SIGTERM or SIGINT, or when its standard input closes,
// after finishing a running recording. A restart ends it the same way; the fake process control
// only records the new start it was asked for.
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "app/bridge/app_context.h"
#include "app/bridge/event_emitter.h"
#include "app/bridge/page_channel.h"
#include "app/bridge/page_scheme.h"
#include "app/bridge/shell_operations.h"
#include "app/bridge/updater_operations.h"
#include "app/commands/command_dispatcher.h"
#include "app/commands/page_commands.h"
#include "app/main_thread.h"
#include "app/session_audio.h"
#include "app/session_audio_server.h"
#include "app/settings_snapshot.h"
#include "app/setup/setup_step.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/task_pool.h"
#include "event_streams.h"
#include "fake_services.h"
#include "host_tray.h"
#include "library/config_dir.h"
#include "library/credentials.h"
#include "platform/fake/fake_permission_probe.h"
#include "platform/platform.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"
#include "test_routes.h"

namespace parlix::test_host {
namespace {

constexpr auto kReplyTimeout = std::chrono::seconds(60);
constexpr auto kStreamPoll = std::chrono::milliseconds(200);

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string token;
  for (const unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

// Waits for the first of: SIGTERM/SIGINT, the end of standard input.
class StopRequest {
 public:
  StopRequest() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);  // before any thread starts
  }

  // The tray's quit item.
  void quit() { request(); }

  void wait() {
    std::thread([this] {
      int signal = 0;
      sigwait(&signals_, &signal);
      request();
    }).detach();
    std::thread([this] {
      char buffer[256];
      while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      request();
    }).detach();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_; });
  }

 private:
  void request() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

  sigset_t signals_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

// No desktop here: the tray item is the host's own, there is no window; quitting ends the host.
class HostSurface final : public app::setup::ShellSurface {
 public:
  HostSurface(StopRequest& stop, std::shared_ptr<HostTray> tray) : stop_(stop), tray_(std::move(tray)) {}
  std::shared_ptr<tray::TrayItem> create_tray_item(std::function<void(std::string_view)> on_choice) override {
    tray_->on_choice(std::move(on_choice));
    return tray_;
  }
  void set_window_icon(std::span<const unsigned char>) override {}
  void show_main() override {}
  void quit() override { stop_.quit(); }
  bool main_window_focused() const override { return false; }

 private:
  StopRequest& stop_;
  std::shared_ptr<HostTray> tray_;
};

// Sends the body as it is. httplib compresses a body set whole for a client that accepts it,
// and chromium accepts brotli, which httplib runs at its slowest quality: a reply of 10,000
// sessions took about half a minute that way. A body given with its length is sent unchanged.
template <class Bytes>
void set_body(httplib::Response& res, Bytes body, const std::string& content_type) {
  if (body.empty()) return res.set_content(std::string(), content_type);
  auto shared = std::make_shared<const Bytes>(std::move(body));
  res.set_content_provider(shared->size(), content_type,
                           [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(reinterpret_cast<const char*>(shared->data()) + offset, length);
                           });
}

void send_page_response(const page_scheme::Response& page, httplib::Response& res) {
  res.status = page.status;
  for (const auto& [name, value] : page.headers) res.set_header(name, value);
  set_body(res, std::string(page.body_view()), page.content_type);
}

// Answers one page message, waiting for its (possibly asynchronous) reply.
void answer_message(const app::PageEndpoints& endpoints, const std::string& body, httplib::Response& res) {
  auto reply = std::make_shared<std::promise<app::CommandResult>>();
  auto answered = reply->get_future();
  app::handle_page_message(body, endpoints, [reply](app::CommandResult result) {
    try {
      reply->set_value(std::move(result));
    } catch (const std::future_error&) {
      log::line("TEST HOST", "a message was answered twice");
    }
  });
  if (answered.wait_for(kReplyTimeout) != std::future_status::ready) {
    res.status = 504;
    res.set_content("no reply from the core", "text/plain; charset=utf-8");
    return;
  }
  auto result = answered.get();
  if (result && json::raw_text(*result)) {
    // A text the command joined (the library's list: megabytes) is sent from its own bytes.
    set_body(res, std::move(result->get_binary()), "application/json");
  } else if (result) {
    set_body(res, app::reply_text(*result), "application/json");
  } else {
    // Still 200: a command's error is an answer, not a failure of the transport.
    res.set_header("Parlix-Reply", "error");
    res.set_content(result.error(), "text/plain; charset=utf-8");
  }
}

// POST test/platform: {"microphone", "keyboard_control", "system_audio": booleans} set what the
// fake permission probe answers (a member left out keeps its value); {"credentials": {account:
// secret}} stores secrets under the names the core reads them by (device_secret, groq, ...), as
// a user's keyring would hold them.
void add_platform_route(httplib::Server& server, const std::string& prefix, const platform::Platform& fakes) {
  auto probe = std::dynamic_pointer_cast<platform::fake::FakePermissionProbe>(fakes.permission_probe);
  auto store = std::make_shared<const credentials::Credentials>(credentials::Credentials::for_user(fakes.credentials));
  server.Post(prefix + "/test/platform", [probe, store](const httplib::Request& req, httplib::Response& res) {
    const auto body = json::parse_strict(req.body);
    if (!body || !body->is_object() || !probe) {
      res.status = 400;
      res.set_content("expected a JSON object", "text/plain");
      return;
    }
    const auto flag = [&](const char* name, bool now) {
      const auto it = body->find(name);
      return it != body->end() && it->is_boolean() ? it->get<bool>() : now;
    };
    probe->set(flag("keyboard_control", probe->keyboard_control()), flag("microphone", probe->microphone()),
               flag("system_audio", probe->system_audio()));
    if (const auto it = body->find("credentials"); it != body->end() && it->is_object()) {
      for (const auto& [name, secret] : it->items()) {
        if (!secret.is_string() || !store->store_key(name, secret.get<std::string>())) {
          res.status = 400;
          res.set_content("cannot store " + name, "text/plain");
          return;
        }
      }
    }
    res.set_content("null", "application/json");
  });
}

// The account service's problem reports are accepted; GET test/service-requests?path=<path>
// answers [{"path", "body": raw body text, "authorization": header, "parts": {name: text}}] of
// the requests to that path (without a path: of all), in order. A multipart body (audio, often
// megabytes) comes as its parts only, a file part as its file name.
void add_service_routes(httplib::Server& server, const std::string& prefix, testing::FakeHttpServer& services) {
  services.on("POST", "/api/report", testing::Reply::json("{}"));
  server.Get(prefix + "/test/service-requests", [&services](const httplib::Request& req, httplib::Response& res) {
    json::Json list = json::Json::array();
    const auto requests =
        req.has_param("path") ? services.requests_to(req.get_param_value("path")) : services.requests();
    for (const auto& r : requests) {
      json::Json parts = json::Json::object();
      for (const auto& part : r.multipart()) parts[part.name] = part.has_file_name ? part.file_name : part.data;
      list.push_back({{"path", r.path},
                      {"body", parts.empty() ? r.body : std::string()},
                      {"authorization", r.header("authorization").value_or("")},
                      {"parts", std::move(parts)}});
    }
    res.set_content(json::dump(list), "application/json");
  });
}

// POST test/services {"hang": boolean}: the outside services stop answering (a request then
// waits until the host ends), or answer again.
void add_hang_route(httplib::Server& server, const std::string& prefix, const Hang& hang) {
  server.Post(prefix + "/test/services", [hang](const httplib::Request& req, httplib::Response& res) {
    const auto body = json::parse_strict(req.body);
    if (!body || !body->is_object() || !body->contains("hang") || !(*body)["hang"].is_boolean()) {
      res.status = 400;
      res.set_content("expected {\"hang\": boolean}", "text/plain");
      return;
    }
    hang->store((*body)["hang"].get<bool>());
    res.set_content("null", "application/json");
  });
}

// Every outside service the core reaches, answered by `services` (and held while `hang` is set).
void script_outside_services(testing::FakeHttpServer& services, const Hang& hang) {
  script_fake_services(services, hang);
  // The release server has nothing newer to offer.
  services.on("GET", "/updates/linux/latest.json", testing::Reply::text("", 204));
}

// The port of 127.0.0.1 that `server` is bound to, or 0 (logged) when it cannot be.
int bind_loopback(httplib::Server& server) {
  // One request per connection: a connection kept open after its reply is closed by the server
  // when it has been idle a while, and a request the browser sends on it just then is lost
  // (net::ERR_SOCKET_NOT_CONNECTED on a loaded machine). Loopback connections cost nothing.
  server.set_keep_alive_max_count(1);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port > 0) return port;
  log::line("TEST HOST", "cannot listen on 127.0.0.1");
  return 0;
}

// Session audio from the same loopback server as in the app, for this page's origin; null
// (logged) without one.
std::unique_ptr<session_audio::Server> start_session_audio(const std::string& authority) {
  auto audio = session_audio::Server::create(
      [] { return session_audio::storage_dir_from_settings(app::user_settings_file()); }, "http://" + authority);
  if (audio) return std::move(*audio);
  log::line("TEST HOST", "session audio unavailable: {}", audio.error());
  return nullptr;
}

// Only requests addressed to this host by its own name and port are answered.
void refuse_other_hosts(httplib::Server& server, const std::string& authority) {
  server.set_pre_routing_handler([authority](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") == authority) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 421;
    res.set_content("Misdirected request", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
}

// GET events: the core's events the page listens to, as Server-Sent Events.
void add_events_route(httplib::Server& server, const std::string& prefix,
                      const std::shared_ptr<EventStreams>& streams) {
  server.Get(prefix + "/events", [streams](const httplib::Request&, httplib::Response& res) {
    auto stream = streams->open();
    res.set_header("Cache-Control", "no-cache");
    stream->push(": open\n\n");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](std::size_t, httplib::DataSink& sink) {
          if (stream->closed() || !sink.is_writable()) return false;
          if (const auto frame = stream->next(kStreamPoll)) return sink.write(frame->data(), frame->size());
          return !stream->closed();
        },
        [stream, streams](bool) { streams->close(stream); });
  });
}

// The page itself below the token, and its messages (POST bridge); after the test routes, as
// the page's GET answers every other path.
void add_page_routes(httplib::Server& server, const std::string& prefix, const page_scheme::PageAssets& assets,
                     const app::PageEndpoints& endpoints) {
  server.Get(prefix, [prefix](const httplib::Request&, httplib::Response& res) { res.set_redirect(prefix + "/"); });
  server.Get(prefix + "(/.*)", [&assets](const httplib::Request& req, httplib::Response& res) {
    send_page_response(assets.serve(req.method, req.matches[1].str()), res);
  });
  server.Post(prefix + "/bridge", [&endpoints](const httplib::Request& req, httplib::Response& res) {
    answer_message(endpoints, req.body, res);
  });
}

// POST test/emit {"event": name, "payload": value}: an event through the application handle.
void add_emit_route(httplib::Server& server, const std::string& prefix, app::setup::RunningApp& running) {
  server.Post(prefix + "/test/emit", [&running](const httplib::Request& req, httplib::Response& res) {
    const auto body = json::parse_strict(req.body);
    if (!body || !body->is_object() || !body->contains("event") || !(*body)["event"].is_string()) {
      res.status = 400;
      res.set_content("expected {\"event\": name, \"payload\": value}", "text/plain");
      return;
    }
    running.app().emit((*body)["event"].get<std::string>(), body->value("payload", json::Json()));
    res.set_content("null", "application/json");
  });
}

// The page's shell operations, the updater's among them, as in the window.
shell::Operations host_shell_operations(const app_context::AppContext& context, const std::string& audio_base_url,
                                        const platform::Platform& platform,
                                        const std::shared_ptr<restart::Restart>& restart, TaskPool& pool,
                                        app::EventEmitter& emitter, std::stop_token shutdown) {
  auto shell = shell::make_operations(std::string(context.identity.version), audio_base_url);
  updater::add_shell_operations(
      shell, updater::make_shell_operation_deps(
                 {.allow_plain_http = true, .process = platform.process_control}, restart, pool,
                 [&emitter](std::string_view event, const json::Json& payload) { emitter.emit(event, payload); },
                 std::move(shutdown)));
  return shell;
}

void announce(const std::string& authority, const std::string& prefix, const testing::FakeHttpServer& services) {
  std::printf("PARLIX_TEST_HOST http://%s%s/\n", authority.c_str(), prefix.c_str());
  std::printf("PARLIX_TEST_SERVICES %s\n", services.base_url().c_str());
  std::fflush(stdout);
}

// The application's own setup step over the platform fakes.
app::setup::SetupInputs setup_inputs(const platform::Platform& platform, app::EventEmitter& emitter,
                                     app::MainThread& main_thread, app::CommandDispatcher& dispatcher,
                                     app::setup::ShellSurface& surface,
                                     const std::shared_ptr<restart::Restart>& restart, std::string audio_base_url,
                                     std::stop_source& shutdown) {
  return {
      .platform = platform,
      .config_dir = config_dir::user_config_dir(),
      .cache_dir = config_dir::app_dir(config_dir::user_cache_dir()),
      .emitter = emitter,
      .main_thread = main_thread,
      .dispatcher = dispatcher,
      .shell = surface,
      .auto_start = app::setup::xdg_auto_start(platform.process_control),
      .restart = restart,
      .audio_base_url = std::move(audio_base_url),
      .shutdown = shutdown,
  };
}

// What the host's routes answer from.
struct RouteParts {
  const platform::Platform& platform;
  testing::FakeHttpServer& services;
  const Hang& hang;
  TestControls& controls;
  const std::shared_ptr<EventStreams>& streams;
  const page_scheme::PageAssets& assets;
  const app::PageEndpoints& endpoints;
  app::setup::RunningApp& running;
};

void add_routes(httplib::Server& server, const std::string& authority, const std::string& prefix,
                const RouteParts& parts) {
  refuse_other_hosts(server, authority);
  // Before the page's own routes, whose GET answers every other path below the token.
  add_platform_route(server, prefix, parts.platform);
  add_service_routes(server, prefix, parts.services);
  add_hang_route(server, prefix, parts.hang);
  add_test_routes(server, prefix, parts.controls);
  add_events_route(server, prefix, parts.streams);
  add_page_routes(server, prefix, parts.assets, parts.endpoints);
  add_emit_route(server, prefix, parts.running);
}

// Ends the application; a restart it asked for ends the host instead (the fake process control
// records the new start).
void end_app(std::unique_ptr<app::setup::RunningApp> running, const restart::Restart& restart,
             platform::ProcessControl& process, const std::vector<std::string>& arguments) {
  if (restart.requested()) {
    const auto why = app::setup::restart_in_place(std::move(running), process, arguments, {});
    log::line("TEST HOST", "ends instead of restarting: {}", why);
  }
  running.reset();
}

int run(const std::vector<std::string>& arguments) {
  StopRequest stop;
  std::stop_source shutdown;
  const auto context = app_context::build_app_context();
  if (!context) {
    log::line("TEST HOST", "cannot build the application context: {}", app_context::to_string(context.error()));
    return 1;
  }
  const std::string token = random_token();
  if (token.empty()) {
    log::line("TEST HOST", "no random token");
    return 1;
  }

  testing::FakeHttpServer services;
  testing::ScopedHosts hosts(services.base_url());
  const auto hang = std::make_shared<std::atomic<bool>>(false);
  script_outside_services(services, hang);
  auto pool = std::make_unique<TaskPool>(8);
  app::CommandDispatcher dispatcher(*pool);
  app::EventEmitter emitter;
  app::ListenedEvents listened;
  auto streams = std::make_shared<EventStreams>(listened);
  emitter.add_sink(streams);

  httplib::Server server;
  const int port = bind_loopback(server);
  if (port == 0) return 1;
  const std::string authority = fmt::format("127.0.0.1:{}", port);
  const std::string prefix = "/" + token;
  const auto audio = start_session_audio(authority);
  if (!audio) return 1;
  app::OwnThreadQueue main_thread;
  auto tray = std::make_shared<HostTray>(main_thread);
  HostSurface surface(stop, tray);
  const platform::Platform platform = platform::make_fake_platform();
  const auto chooser = std::dynamic_pointer_cast<platform::fake::FakeFileChooser>(platform.file_chooser);
  const auto microphone = std::dynamic_pointer_cast<platform::fake::FakeAudioInput>(platform.audio_input);
  const auto restart = std::make_shared<restart::Restart>([&stop] { stop.quit(); });
  auto running = app::setup::run_setup(
      setup_inputs(platform, emitter, main_thread, dispatcher, surface, restart, audio->base_url(), shutdown));
  const auto shell =
      host_shell_operations(*context, audio->base_url(), platform, restart, *pool, emitter, shutdown.get_token());
  const app::PageEndpoints endpoints{dispatcher, listened, shell};
  const auto assets = page_scheme::page_assets(*context, audio->origin());

  TestControls controls{*tray, *chooser, *microphone};
  add_routes(server, authority, prefix, {platform, services, hang, controls, streams, assets, endpoints, *running});

  std::thread listener([&] { server.listen_after_bind(); });
  announce(authority, prefix, services);

  stop.wait();
  running->shut_down();
  streams->close_all();
  // A browser keeps idle connections open, each holding one of the server's threads.
  testing::stop_server(server, port);
  listener.join();
  pool.reset();
  end_app(std::move(running), *restart, *platform.process_control, arguments);
  return 0;
}

}  // namespace
}  // namespace parlix::test_host

int main(int argc, char** argv) { return parlix::test_host::run({argv, argv + argc}); }
