/*
 * Looks up page-callable operations by name and runs the body installed for each. kNames ties
 * names to enum values in both directions, and call goes through it before it searches bodies_.
 * make_operations installs the version and file-URL bodies; the other operations answer "not
 * available" until set gives them one.
 */
#include "app/bridge/shell_operations.h"

#include "app/session_audio.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace parlix::shell {

namespace {

// The allow-list itself: an operation without a row here is refused by call even when a body is
// set.
constexpr std::array kNames{
    std::pair{Operation::app_version, std::string_view("app.version")},
    std::pair{Operation::path_convert_file_src, std::string_view("path.convert_file_src")},
    std::pair{Operation::updater_check, std::string_view("updater.check")},
    std::pair{Operation::updater_download_and_install, std::string_view("updater.download_and_install")},
    std::pair{Operation::process_restart, std::string_view("process.restart")},
};

}  // namespace

std::string_view name(Operation op) {
  for (const auto& [candidate, text] : kNames)
    if (candidate == op) return text;
  return "unknown";
}

std::optional<Operation> allowed_operation(std::string_view name) {
  for (const auto& [op, text] : kNames)
    if (text == name) return op;
  return std::nullopt;
}

// Replaces an earlier body. bodies_ has no lock, so set must not run while another thread is in
// call.
void Operations::set(Operation op, Body body) { bodies_[op] = std::move(body); }

void Operations::call(std::string_view op_name, const json::Json& args, Reply reply) const {
  const auto op = allowed_operation(op_name);
  if (!op) return reply(std::unexpected(fmt::format("shell operation {} not allowed", text::excerpt(op_name))));
  const auto body = bodies_.find(*op);
  if (body == bodies_.end())
    return reply(std::unexpected(fmt::format("shell operation {} not available", text::excerpt(op_name))));
  body->second(args, std::move(reply));
}

Operations make_operations(std::string version, std::string audio_base_url) {
  Operations ops;
  ops.set(Operation::app_version,
          [version = std::move(version)](const json::Json&, const Reply& reply) { reply(json::Json(version)); });
  ops.set(Operation::path_convert_file_src,
          [base = std::move(audio_base_url)](const json::Json& args, const Reply& reply) {
            const auto path = args.find("path");
            const auto scheme = args.find("scheme");
            if (!args.is_object() || path == args.end() || !path->is_string())
              return reply(std::unexpected(std::string("path.convert_file_src needs a text `path`")));
            // scheme may be left out; when present it must be the text "audiostream", so null or a
            // number is refused too.
            if (scheme != args.end() && !(scheme->is_string() && scheme->get<std::string>() == "audiostream"))
              return reply(std::unexpected(std::string("path.convert_file_src serves only the scheme audiostream")));
            // Arguments are checked first, so a malformed call gets its own reason even while no
            // server runs.
            if (base.empty()) return reply(std::unexpected(std::string("the session-audio server is not running")));
            reply(json::Json(session_audio::file_url(base, path->get<std::string>())));
          });
  return ops;
}

}  // namespace parlix::shell
