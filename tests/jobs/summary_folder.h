/*
 * Test fixture that gives each test an empty store folder under a temporary home, collects log
 * lines while it runs and builds queued jobs from a fake clock.
 */
#pragma once
// A storage folder for summary job files, with the log lines written meanwhile.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "jobs/summary_records.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace parlix::summaries {

class SummaryFilesTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    folder = root() / "store";
    std::filesystem::create_directories(folder);
    // The sink captures this fixture, so TearDown has to unset it before the object goes away.
    log::set_sink([this](std::string_view line) {
      std::lock_guard l(m);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    log::set_sink(nullptr);
    TempHome::TearDown();
  }
  // Returns a copy made under the lock, so a caller can read it while the sink goes on adding
  // lines.
  std::vector<std::string> log_lines() {
    std::lock_guard l(m);
    return lines;
  }
  Summary queued(std::optional<std::string> session) {
    return Summary::new_queued(clock, std::move(session), std::nullopt, 0, {"groq", ""}, "", std::nullopt);
  }
  testing::FakeClock clock;
  std::filesystem::path folder;
  std::mutex m;
  std::vector<std::string> lines;
};

}  // namespace parlix::summaries
