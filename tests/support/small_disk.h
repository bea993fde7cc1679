#pragma once
// A tiny file system of its own (tmpfs) mounted on a folder of the test, so writes into it run
// out of space as on a full disk. Only where the test may mount (as root); otherwise mounted()
// is false and the test skips.
#include <cstddef>
#include <filesystem>

namespace parlix::testing {

class SmallDisk {
 public:
  SmallDisk(std::filesystem::path folder, std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Fills what is left with one file, so the next write fails.
  void fill() const;
  // Mounts it again read-only, so every write fails as on a read-only file system. False when
  // the system refused.
  bool make_read_only() const;

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace parlix::testing
