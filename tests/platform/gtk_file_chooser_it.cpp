// The GTK dialogs under Xvfb, driven with xdotool: opened from a worker thread while a GTK main
// loop runs on its own thread, then cancelled or accepted by key presses.
#include "platform/linux/gtk_file_chooser.h"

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

  // Waits for the window named `title`, focuses it and sends the keys.
  static int drive(const std::string& title, const std::string& keys) {
    const std::string cmd = fmt::format(
        "timeout 20 xdotool search --sync --name '^{}$' windowfocus --sync %1 sleep 0.5 {}", title, keys);
    return std::system(cmd.c_str());
  }

  testing::GtkMainThread gtk_;
  std::shared_ptr<FileChooser> chooser_;
};

TEST_F(GtkFileChooserIt, CancelledFolderDialogAnswersNothing) {
  auto answer = std::async(std::launch::async, [&] {
    return chooser_->choose_folder({.prompt = "Kies een opslagmap", .start = home().string()});
  });
  EXPECT_EQ(drive("Kies een opslagmap", "key Escape"), 0);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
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
  EXPECT_EQ(drive("Kies een audiobestand", fmt::format("key ctrl+l sleep 0.3 type --delay 20 '{}'", file.string())), 0);
  EXPECT_EQ(std::system("sleep 0.5; xdotool key Return"), 0);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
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
