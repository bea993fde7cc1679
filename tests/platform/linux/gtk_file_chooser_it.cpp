// The GTK dialogs under Xvfb, driven with xdotool: opened from a worker thread while a GTK main
// loop runs on its own thread, then cancelled or accepted by key presses.
#include "platform/linux/gtk_file_chooser.h"

#include <chrono>
#include <cstdlib>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/gtk_main_thread.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {
namespace fs = std::filesystem;

class GtkFileChooserIt : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    PARLIX_REQUIRE_SERVICE(testing::display_available(), "X display");
    ASSERT_TRUE(gtk_.start()) << "GTK could not open the display";
    chooser_ = make_gtk_file_chooser(post_to_default_main_context());
  }
  void TearDown() override {
    gtk_.stop();
    TempHome::TearDown();
  }

  // Sends the keys to the visible window named `title` until the chooser answers. One search
  // can find a window that is gone when the keys arrive (the native chooser maps a dialog of its
  // own), so the keys go again to the window found next; each round is idempotent.
  template <class T>
  static bool drive(const std::string& title, const std::string& keys, std::future<T>& answer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string cmd = fmt::format(
          "timeout 20 xdotool search --sync --onlyvisible --name '^{}$' windowfocus --sync %1 sleep 0.5 {} >/dev/null "
          "2>&1",
          title, keys);
      (void)std::system(cmd.c_str());
      if (answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return true;
    }
    return false;
  }

  testing::GtkMainThread gtk_;
  std::shared_ptr<FileChooser> chooser_;
};

TEST_F(GtkFileChooserIt, CancelledFolderDialogAnswersNothing) {
  auto answer = std::async(std::launch::async, [&] {
    return chooser_->choose_folder({.prompt = "Kies een opslagmap", .start = home().string()});
  });
  ASSERT_TRUE(drive("Kies een opslagmap", "key Escape", answer)) << "no answer after Escape, waited for 120 s";
  EXPECT_EQ(answer.get(), ChooserResult(std::nullopt));
}

TEST_F(GtkFileChooserIt, TypedFileIsReturned) {
  const fs::path file = home() / "talk.mp3";
  write_file("home/talk.mp3", "x");
  auto answer = std::async(std::launch::async, [&] {
    return chooser_->choose_file(
        {.prompt = "Kies een audiobestand", .filter_name = "Audio", .mime_types = {}, .patterns = {"*.mp3"}});
  });
  // "type" takes every later word as text, so Return goes in a second call.
  const std::string keys = fmt::format(
      "key ctrl+l sleep 0.3 key ctrl+a type --delay 20 '{}' && sleep 0.5 && xdotool key Return", file.string());
  ASSERT_TRUE(drive("Kies een audiobestand", keys, answer)) << "no answer after typing the file, waited for 120 s";
  EXPECT_EQ(answer.get(), ChooserResult(file.string()));
}

TEST_F(GtkFileChooserIt, RefusesToWaitOnTheMainThread) {
  std::promise<ChooserResult> result;
  post_to_default_main_context()([&] { result.set_value(chooser_->choose_folder({.prompt = "x", .start = {}})); });
  auto got = result.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(got.get().has_value());
}

}  // namespace
}  // namespace parlix::platform
