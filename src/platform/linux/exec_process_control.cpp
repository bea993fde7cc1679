#include "platform/linux/exec_process_control.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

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
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(executable.c_str()));
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    return std::strerror(errno);
  }
};

}  // namespace

std::shared_ptr<ProcessControl> make_exec_process_control() { return std::make_shared<ExecProcessControl>(); }

}  // namespace parlix::platform
