#pragma once
// The user's well-known folders as xdg-user-dirs records them in <config>/user-dirs.dirs
// (XDG_DOCUMENTS_DIR="$HOME/Dokumente"), which localised desktops write at the first login.
#include <filesystem>
#include <optional>
#include <string_view>

namespace parlix::user_dirs {

// $HOME, else the password database's entry; none when neither gives a folder.
std::optional<std::filesystem::path> home_folder();

// The value of `key` in a user-dirs.dirs text: "$HOME/..." below `home`, or an absolute path;
// none when the key is missing or its value is neither (the file's own rule). The last line
// for a key wins, as when the shell sources the file.
std::optional<std::filesystem::path> lookup(std::string_view file_text, std::string_view key,
                                            const std::filesystem::path& home);

// XDG_DOCUMENTS_DIR from <config_dir>/user-dirs.dirs, else <home>/Documents; none without a
// home folder. Read afresh at each call.
std::optional<std::filesystem::path> documents_dir(const std::filesystem::path& config_dir);
// The same in the user's configuration folder.
std::optional<std::filesystem::path> documents_dir();

}  // namespace parlix::user_dirs
