// An import of FILE as the app runs it (the copy, the split into blocks and their requests, three
// at a time), with the speech vendor on a fake server on 127.0.0.1, in a temporary home. Prints
// when the split had finished the first block's file and when the first request reached the
// vendor, both counted from the start of the import, and their ratio beside the goal: the first
// request within 1.2 times the first block's time (the blocks go out as the split makes them,
// not once the whole file is split).
//   import_pipeline [--lanes N] FILE
// FILE must be over 24 MiB to take the block path; make a two-hour M4A as bench/import_split says.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app_run.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "base/task_pool.h"
#include "library/session_id_claims.h"
#include "library/settings_file.h"
#include "load_average.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/memory_credential_store.h"
#include "speech/audio_import.h"
#include "support/fake_http_server.h"

namespace {

using namespace parlix;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr double kGoalRatio = 1.2;

double seconds_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t lanes = chunked_upload::default_split_lanes();
  std::string file;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lanes") == 0 && i + 1 < argc) {
      lanes = std::strtoul(argv[++i], nullptr, 10);
    } else if (file.empty()) {
      file = argv[i];
    } else {
      file.clear();
      break;
    }
  }
  if (file.empty()) {
    std::fputs("usage: import_pipeline [--lanes N] FILE\n", stderr);
    return 2;
  }
  const auto made = bench::make_home("import-pipeline");
  if (!made) return 1;
  const fs::path home = *made;
  ::setenv("HOME", home.c_str(), 1);

  parlix::testing::FakeHttpServer vendor;
  vendor.keep_requests(false);
  std::atomic<bool> first_seen{false};
  Steady::time_point first_request{};
  std::atomic<int> requests{0};
  vendor.on("POST", "/v1/audio/transcriptions", [&](const parlix::testing::RecordedRequest&) {
    if (!first_seen.exchange(true)) first_request = Steady::now();
    ++requests;
    return parlix::testing::Reply::json(R"({"text":"a block of the benchmark"})");
  });

  const settings::SettingsFile settings(home / ".config", std::make_shared<platform::fake::MemoryCredentialStore>());
  auto s = settings::Settings::defaults();
  s.storage_path = (home / "sessions").string();
  s.transcription_vendor = "custom";
  s.custom_transcription_url = vendor.base_url() + "/v1";
  if (auto saved = settings.save_settings(s); !saved) {
    fmt::print(stderr, "settings: {}\n", saved.error().message);
    return 1;
  }
  auto http = http::HttpClient::create();
  if (!http) {
    fmt::print(stderr, "http client: {}\n", http.error());
    return 1;
  }
  platform::fake::FakeAppHandle app;
  TaskPool pool(4);
  session_files::SessionIdClaims ids;

  std::atomic<bool> first_split{false};
  Steady::time_point first_block{};
  audio_import::ImportContext ctx{app, settings, **http, pool, real_clock(), ids};
  ctx.split_lanes = lanes;
  ctx.on_block_split = [&](const chunked_upload::DecodedBlock&) {
    if (!first_split.exchange(true)) first_block = Steady::now();
  };

  fmt::print("cores {}, lanes {}, load {}\n", std::thread::hardware_concurrency(), lanes, bench::load_line());
  const auto start = Steady::now();
  auto result = audio_import::upload_audio_for_transcription(ctx, file);
  const auto end = Steady::now();
  std::error_code ec;
  fs::remove_all(home, ec);
  if (!result) {
    fmt::print(stderr, "import failed: {}\n", result.error());
    return 1;
  }
  if (!first_split || !first_seen) {
    fmt::print(stderr, "no block path: the file is at most 24 MiB, or nothing reached the vendor\n");
    return 1;
  }
  const double split = seconds_between(start, first_block);
  const double sent = seconds_between(start, first_request);
  const double ratio = sent / split;
  fmt::print("{} blocks, whole import {:.2f} s, error: {}\n", requests.load(), seconds_between(start, end),
             result->error.value_or("none"));
  fmt::print("first block's file finished after {:.2f} s\n", split);
  fmt::print("first request at the vendor after {:.2f} s: {:.2f} x (goal <= {}: {})\n", sent, ratio, kGoalRatio,
             ratio <= kGoalRatio ? "met" : "NOT MET");
  fmt::print("load after: {}\n", bench::load_line());
  return 0;
}
