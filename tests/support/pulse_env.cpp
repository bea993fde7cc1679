#include "support/pulse_env.h"

#include <unistd.h>

#include <fmt/format.h>

#include "support/audio_probe.h"

namespace parlix::testing {

bool pulse_available() { return run_command("pactl info >/dev/null 2>&1").status == 0; }

int own_source_outputs() {
  const auto listing = run_command("pactl list source-outputs 2>/dev/null");
  const std::string needle = fmt::format("application.process.id = \"{}\"", ::getpid());
  int count = 0;
  for (std::size_t at = listing.output.find(needle); at != std::string::npos; at = listing.output.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

bool speak_to_file(const std::string& text, const std::filesystem::path& wav) {
  return run_command("espeak-ng -w " + shell_quote(wav.string()) + " " + shell_quote(text) + " >/dev/null 2>&1")
             .status == 0;
}

std::future<void> play_into(const std::string& sink, const std::filesystem::path& file) {
  return std::async(std::launch::async, [sink, file] {
    run_command("paplay --latency-msec=30 --device=" + shell_quote(sink) + " " + shell_quote(file.string()) + " >/dev/null 2>&1");
  });
}

}  // namespace parlix::testing
