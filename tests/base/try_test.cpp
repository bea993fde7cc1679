#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/try.h"

namespace parlix {
namespace {

std::expected<std::unique_ptr<int>, std::string> boxed(int v) {
  if (v < 0) return std::unexpected(std::string("negative"));
  return std::make_unique<int>(v);
}

std::expected<void, std::string> check(bool ok) {
  if (!ok) return std::unexpected(std::string("refused"));
  return {};
}

struct Wrapped {
  std::string where;
  std::string what;
};

// Each step may fail; the counter shows which steps ran.
std::expected<int, std::string> chain(int v, bool ok, int& steps) {
  auto box = TRY(boxed(v));
  ++steps;
  TRY(check(ok));
  ++steps;
  return *box + 1;
}

std::expected<int, Wrapped> mapped(int v) {
  auto box = TRY_MAP(boxed(v), [](std::string e) { return Wrapped{"boxed", std::move(e)}; });
  return *box;
}

TEST(Try, ValueOrEarlyReturn) {
  struct Case {
    int v;
    bool ok;
    std::expected<int, std::string> want;
    int steps;
  };
  for (const auto& c : {Case{41, true, 42, 2}, Case{-1, true, std::unexpected("negative"), 0},
                        Case{41, false, std::unexpected("refused"), 1}}) {
    SCOPED_TRACE(c.v);
    int steps = 0;
    EXPECT_EQ(chain(c.v, c.ok, steps), c.want);
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(Try, MapsTheError) {
  EXPECT_EQ(mapped(7), 7);
  const auto failed = mapped(-3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().where, "boxed");
  EXPECT_EQ(failed.error().what, "negative");
}

TEST(Try, EvaluatesOnceAndLeavesAnLvalueIntact) {
  int calls = 0;
  const auto counted = [&]() -> std::expected<int, std::string> { return ++calls; };
  const std::expected<std::string, std::string> kept = std::string("kept");
  const auto run = [&]() -> std::expected<std::string, std::string> {
    const int n = TRY(counted());
    return TRY(kept) + std::to_string(n);
  };
  EXPECT_EQ(run(), "kept1");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(kept, "kept");
}

}  // namespace
}  // namespace parlix
