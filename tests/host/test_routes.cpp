/*
 * Registers HTTP handlers that let a test drive the host's tray, file chooser and microphone fakes
 * from outside. add_test_routes passes one of the three controls to each helper, whose lambdas
 * capture it by reference. A POST handler first runs its body through object_with, which has
 * already filled in the 400 answer when it returns nothing, so the handler just returns. On
 * success the answer is the tray state or a JSON null.
 */
#include "test_routes.h"

#include <fmt/format.h>
#include <httplib.h>

#include "base/json.h"

namespace parlix::test_host {
namespace {

void reply_json(httplib::Response& res, const json::Json& value) {
  res.set_content(json::dump(value), "application/json");
}

// The body as a JSON object holding `member`, or nothing after answering 400 with `expected`.
std::optional<json::Json> object_with(const httplib::Request& req, httplib::Response& res, std::string_view member,
                                      std::string_view expected) {
  auto body = json::parse_strict(req.body);
  // The order matters: the member lookup only runs once the body has parsed and is known to be an
  // object.
  if (body && body->is_object() && body->contains(member)) return std::move(*body);
  res.status = 400;
  res.set_content(fmt::format("expected {}", expected), "text/plain");
  return std::nullopt;
}

void add_tray_routes(httplib::Server& server, const std::string& prefix, HostTray& tray) {
  server.Get(prefix + "/test/tray",
             [&tray](const httplib::Request&, httplib::Response& res) { reply_json(res, tray.state()); });
  server.Post(prefix + "/test/tray/press", [&tray](const httplib::Request& req, httplib::Response& res) {
    const auto body = object_with(req, res, "id", R"({"id": menu item id})");
    if (!body) return;
    // The type check comes first because get<std::string>() throws on a value of another type.
    if (!(*body)["id"].is_string() || !tray.press((*body)["id"].get<std::string>())) {
      res.status = 404;
      res.set_content("no such enabled menu item", "text/plain");
      return;
    }
    reply_json(res, nullptr);
  });
}

void add_chooser_route(httplib::Server& server, const std::string& prefix, platform::fake::FakeFileChooser& chooser) {
  server.Post(prefix + "/test/chooser", [&chooser](const httplib::Request& req, httplib::Response& res) {
    const auto body = object_with(req, res, "path", R"({"path": text or null})");
    if (!body) return;
    // Indexing the const body relies on object_with having checked that the member is present.
    const auto& path = (*body)["path"];
    // Anything but a string, null included, is passed on as nullopt.
    chooser.answer(path.is_string() ? std::optional<std::string>(path.get<std::string>()) : std::nullopt);
    reply_json(res, nullptr);
  });
}

void add_microphone_route(httplib::Server& server, const std::string& prefix,
                          platform::fake::FakeAudioInput& microphone) {
  server.Post(prefix + "/test/microphone", [&microphone](const httplib::Request& req, httplib::Response& res) {
    const auto body = object_with(req, res, "fast_forward_seconds", R"({"fast_forward_seconds": number})");
    if (!body) return;
    const auto seconds = (*body)["fast_forward_seconds"];
    // The range check also protects the cast below, since converting a negative double to an
    // unsigned integer is undefined. The largest value, 3600, gives 172,800,000 frames; 0.5 gives
    // 24,000.
    if (!seconds.is_number() || seconds.get<double>() < 0 || seconds.get<double>() > 3600) {
      res.status = 400;
      res.set_content("fast_forward_seconds must be a number from 0 to 3600", "text/plain");
      return;
    }
    // The host's one microphone is the fake platform's 48 kHz one.
    microphone.fast_forward(static_cast<std::uint64_t>(seconds.get<double>() * 48000));
    reply_json(res, nullptr);
  });
}

}  // namespace

void add_test_routes(httplib::Server& server, const std::string& prefix, TestControls& controls) {
  add_tray_routes(server, prefix, controls.tray);
  add_chooser_route(server, prefix, controls.chooser);
  add_microphone_route(server, prefix, controls.microphone);
}

}  // namespace parlix::test_host
