#pragma once
// The shell operations the page may call besides the application's commands. The capability is
// an allow-list of the operations the page uses; any other name is refused. Events need no
// operation: every window receives them and the page's bridge fans them out to its listeners.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace parlix::shell {

enum class Operation {
  app_version,                   // "app.version": the product version text
  path_convert_file_src,         // "path.convert_file_src" {path, scheme}: the URL serving the file
  updater_check,                 // "updater.check"
  updater_download_and_install,  // "updater.download_and_install"
  process_restart,               // "process.restart"
};

std::string_view name(Operation op);
// The capability: the operation of that name when the page may call it.
std::optional<Operation> allowed_operation(std::string_view name);

using Result = std::expected<json::Json, std::string>;
using Reply = std::function<void(Result)>;
// An operation's body: answers through reply exactly once, on any thread.
using Body = std::function<void(const json::Json& args, Reply reply)>;

class Operations {
 public:
  // Installs the body of an allowed operation (the updater and restart land with their modules).
  void set(Operation op, Body body);

  // Refuses a name outside the capability and an allowed operation with no body yet.
  void call(std::string_view name, const json::Json& args, Reply reply) const;

 private:
  std::map<Operation, Body> bodies_;
};

// Operations with the version and file-URL bodies. audio_base_url is the address below which
// the session-audio server serves files ("http://127.0.0.1:PORT/TOKEN/"); empty while none runs.
Operations make_operations(std::string version, std::string audio_base_url);

}  // namespace parlix::shell
