#pragma once
// The sending side of the desktop's shortcuts: `parlix --ptt-press` and its kin activate the
// action of the same name on the running instance's single-instance name (the GApplication
// actions the shell exports), starting Parlix first when none runs. No display is needed.
//
// The receiving side: the shell exports one action per shortcut option (`command_line.h`);
// `Shell::on_shortcut_action`, on the main thread, calls `RunningApp::shortcut`, which hands it
// to `HotkeyGestures::shortcut`: the same sends as the hotkey's.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "app/command_line.h"

namespace parlix::app::gtk {

struct HandoverOptions {
  std::string_view app_id = "com.parlix.app";
  std::string_view program = "parlix";  // the name messages start with
  std::filesystem::path executable;     // started when no instance runs
  std::chrono::seconds start_wait{60};  // for a started instance to take its name
};

// Hands `shortcut` over and returns the exit status: 0 once the instance has taken it; 1, with
// a message on standard error, when none runs and none could be started (a release starts
// none: there is nothing to release), or the instance did not answer.
int hand_over_shortcut(const command_line::ShortcutOption& shortcut, const HandoverOptions& options);

}  // namespace parlix::app::gtk
