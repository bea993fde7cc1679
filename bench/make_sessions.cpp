// Writes N synthetic sessions of realistic size (about 5 KB of transcript each, an empty audio
// file beside each, an upgrade document beside one in five and a summary beside one in four)
// into a folder, for the session_library benchmark.
//   make_sessions N FOLDER
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace {

// Several words hold multi-byte UTF-8 letters, so byte counts run ahead of character counts.
// sentence() picks by index, so adding or reordering words changes the text a seed gives.
constexpr const char* kWords[] = {
    "de",       "het",     "een",    "budget", "planning", "volgende", "week",    "afspraak", "klant",   "project",
    "we",       "moeten",  "nog",    "even",   "kijken",   "naar",     "offerte", "team",     "overleg", "prima",
    "the",      "meeting", "agenda", "review", "deadline", "über",     "größe",   "café",     "déjà",    "señor",
    "Gespräch", "Ärger",   "mañana", "okay",   "dus",      "maar",     "ook",     "zeker",    "idee",    "voorstel"};

// Joins 6 to 18 words drawn from the caller's generator, which each call advances, so the order of
// calls decides the text.
std::string sentence(std::mt19937& rng) {
  std::uniform_int_distribution<int> len(6, 18), word(0, std::size(kWords) - 1);
  std::string s;
  const int n = len(rng);
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[word(rng)];
  }
  // Upper-cases a single byte; in the default C locale a sentence starting with "über" keeps its
  // small letter. The cast matters because toupper is undefined for negative char values.
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s + ".";
}

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make_sessions N FOLDER\n", stderr);
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  const std::filesystem::path folder = argv[2];
  std::filesystem::create_directories(folder);
  // The fixed seed makes runs with the same N and standard library repeat the same text.
  std::mt19937 rng(42);
  const auto base = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
  for (long i = 0; i < count; ++i) {
    // Starts lie 37 minutes apart, which keeps the ids distinct: session 39 starts 1443 minutes
    // in, at 2024-01-02 00:03.
    const auto t = base + std::chrono::minutes(37 * i);
    const std::string id = fmt::format("{:%Y-%m-%d_%H-%M-%S}_{}", std::chrono::floor<std::chrono::seconds>(t),
                                       i % 3 ? "Gesprek" : fmt::format("Overleg {}", i));
    std::string body = fmt::format("# Gesprek {:%Y-%m-%d %H:%M}\n\n", std::chrono::floor<std::chrono::minutes>(t));
    int seconds = 0;
    // Counts bytes and stops after the paragraph that reaches 5000; each paragraph adds 30
    // seconds, and the final sum becomes the duration below.
    while (body.size() < 5000) {
      body += fmt::format("**[{:02}:{:02}]** {} {}\n\n", seconds / 60, seconds % 60, sentence(rng), sentence(rng));
      seconds += 30;
    }
    std::string front = fmt::format("---\nduration: {}\ntitle_source: auto\n", seconds);
    if (i % 10 == 0) front += "checklist_name: \"Intake\"\nchecklist_items:\n- [x] Budget\n- [ ] Planning\n";
    front += "---\n";
    write(folder / (id + ".md"), front + body);
    write(folder / (id + ".mp3"), "");
    if (i % 5 == 0) write(folder / (id + "_upgrade.md"), "---\nstatus: complete\nmodel: m\nregion: r\n---\n" + body);
    // The summary draws one more sentence, shifting the text of later sessions. Session 20 gets
    // the id sum-14, in hexadecimal.
    if (i % 4 == 0)
      write(folder / (id + "_summary.md"),
            fmt::format("---\nid: sum-{:x}\nsession_id: {}\nstatus: complete\n---\n\n# Overview\n\n{}\n\n", i, id,
                        sentence(rng)));
  }
  fmt::print("{} sessions written to {}\n", count, folder.string());
  return 0;
}
