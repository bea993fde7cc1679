#include "platform/linux/desktop/exec_process_control.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

namespace parlix::platform {
namespace {

class ExecProcessControl final : public ProcessControl {
 public:
  std::optional<std::filesystem::path> executable() override {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty() || !path.is_absolute()) return std::nullopt;
    // An update renames the new executable over the running one; the link then names the old
    // file as "<path> (deleted)", and the new one is what a restart must start.
    constexpr std::string_view kDeleted = " (deleted)";
    if (std::string text = path.string(); text.ends_with(kDeleted) && !std::filesystem::exists(path, ec)) {
      text.resize(text.size() - kDeleted.size());
      path = text;
    }
    return path;
  }

  std::string replace(const std::filesystem::path& executable, const std::vector<std::string>& arguments) override {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(executable.c_str()));
    argv.push_back(nullptr);
    reap_children(std::chrono::seconds(5));
    ::execv(executable.c_str(), argv.data());
    return std::strerror(errno);
  }
};

}  // namespace

int reap_children(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int collected = 0;
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) {
      ++collected;
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0 || std::chrono::steady_clock::now() >= deadline) return collected;  // none left, or time is up
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::shared_ptr<ProcessControl> make_exec_process_control() { return std::make_shared<ExecProcessControl>(); }

}  // namespace parlix::platform
