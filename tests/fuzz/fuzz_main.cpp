// parlix_fuzz [--runs N] [--seed S] [target...]: runs each target (all when none is named) for
// N mutated inputs and prints "<target>: <inputs> inputs, <seconds> s, <findings> findings".
// Exit status 1 when any target found something; the first findings are printed escaped.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "fuzz.h"

namespace parlix::fuzz {
namespace {

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr std::size_t kPool = 64;
constexpr int kShownFindings = 3;

class Mutator {
 public:
  Mutator(std::uint64_t seed, const Target& target) : rng_(seed), target_(target) {}

  std::string next(const std::vector<std::string>& pool) {
    std::string s = pool[pick(pool.size())];
    const int edits = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < edits; ++i) mutate(s, pool);
    if (s.size() > kMaxInput) s.resize(kMaxInput);
    return s;
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  char byte() {
    static constexpr char kInteresting[] = {'\0', '\n', '\r', '"', '\\', '{',    '}',    '[',    ']',
                                            ':',  ',',  '-',  '*', '_',  '\x7f', '\xff', '\xc3', '\xe2'};
    return pick(2) ? static_cast<char>(pick(256)) : kInteresting[pick(sizeof kInteresting)];
  }
  std::string_view token() {
    static const std::string kNone;
    return target_.tokens.empty() ? std::string_view(kNone)
                                  : std::string_view(target_.tokens[pick(target_.tokens.size())]);
  }

  void mutate(std::string& s, const std::vector<std::string>& pool) {
    const std::size_t at = pick(s.size() + 1);
    switch (pick(11)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = byte();
        break;
      case 2: s.insert(at, 1, byte()); break;
      case 3:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(16));
        break;
      case 4: s.insert(at, token()); break;
      case 5: {  // a copied piece of the input elsewhere
        if (s.empty()) break;
        const std::size_t from = pick(s.size());
        const std::string piece = s.substr(from, 1 + pick(32));
        s.insert(pick(s.size() + 1), piece);
        break;
      }
      case 6: s.resize(at); break;
      case 7: {  // a piece of another input
        const std::string& other = pool[pick(pool.size())];
        if (other.empty()) break;
        const std::size_t from = pick(other.size());
        s.insert(at, other.substr(from, 1 + pick(64)));
        break;
      }
      case 8: {  // one piece repeated many times: long lines, many members
        if (s.empty()) break;
        const std::string piece = s.substr(pick(s.size()), 1 + pick(8));
        std::string repeated;
        for (std::size_t n = 1 + pick(2000); n > 0 && repeated.size() < kMaxInput / 2; --n) repeated += piece;
        s.insert(at, repeated);
        break;
      }
      case 9: {  // deep nesting
        const std::size_t depth = 1 + pick(pick(2) ? 300 : 20000);
        const char* open = pick(2) ? "[" : "{\"a\":";
        std::string wrapped;
        for (std::size_t i = 0; i < depth && wrapped.size() < kMaxInput / 2; ++i) wrapped += open;
        s.insert(at, wrapped);
        break;
      }
      default: {  // a token in place of a piece
        if (s.empty()) break;
        const std::size_t from = pick(s.size());
        s.replace(from, 1 + pick(8), token());
      }
    }
  }

  std::mt19937_64 rng_;
  const Target& target_;
};

int run(const Target& target, std::uint64_t runs, std::uint64_t seed) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> pool = target.seeds;
  if (pool.empty()) pool.emplace_back();
  Mutator mutator(seed, target);
  std::uint64_t findings = 0;
  const auto check = [&](const std::string& input) {
    const std::string broken = target.check(input);
    if (broken.empty()) return true;
    if (++findings <= kShownFindings) {
      fmt::print(stderr, "{}: finding: {}\n  input: {}\n", target.name, broken,
                 text::debug_quoted(std::string_view(input).substr(0, 2048)));
    }
    return false;
  };
  for (const auto& s : target.seeds) check(s);
  std::uint64_t done = 0;
  for (; done < runs; ++done) {
    std::string input = mutator.next(pool);
    // Inputs that passed feed later mutations, so edits accumulate over the run.
    if (check(input)) {
      if (pool.size() < kPool) {
        pool.push_back(std::move(input));
      } else {
        pool[target.seeds.size() + done % (kPool - target.seeds.size())] = std::move(input);
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{}: {} inputs, {:.1f} s, {} findings\n", target.name, done + target.seeds.size(), seconds, findings);
  std::fflush(stdout);
  return findings == 0 ? 0 : 1;
}

}  // namespace
}  // namespace parlix::fuzz

int main(int argc, char** argv) {
  using namespace parlix::fuzz;
  std::uint64_t runs = 10000;
  std::uint64_t seed = 1;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--list") {
      for (const auto& t : all_targets()) fmt::print("{}\n", t.name);
      return 0;
    } else {
      names.push_back(arg);
    }
  }
  int status = 0;
  bool matched = false;
  for (const auto& target : all_targets()) {
    if (!names.empty() && std::find(names.begin(), names.end(), target.name) == names.end()) continue;
    matched = true;
    status |= run(target, runs, seed);
  }
  if (!matched) {
    fmt::print(stderr, "no such target\n");
    return 2;
  }
  return status;
}
