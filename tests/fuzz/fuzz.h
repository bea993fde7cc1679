#pragma once
// Mutation fuzzing without a coverage-guided engine: each target starts from a few valid
// inputs, mutates them (bit flips, byte edits, cut, copied and repeated pieces, the target's own
// tokens, deep nesting) and hands every result to a check that must neither crash nor break an
// invariant. Built with AddressSanitizer and UndefinedBehaviorSanitizer, a memory fault or
// undefined behaviour ends the run with the sanitizer's report.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::fuzz {

struct Target {
  std::string name;
  std::vector<std::string> seeds;   // valid inputs to start from
  std::vector<std::string> tokens;  // pieces of the format the mutator splices in
  // Checks one input; returns an empty text, or what invariant broke.
  std::function<std::string(std::string_view input)> check;
};

std::vector<Target> all_targets();

}  // namespace parlix::fuzz
