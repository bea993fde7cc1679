#include "library/session_catalogue.h"

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "base/text.h"
#include "library/search_text.h"

namespace parlix::sessions {
namespace fs = std::filesystem;

namespace {

// Names side by side in one buffer: a folder of a hundred thousand sessions holds several
// hundred thousand names, and a string for each would cost more than the names themselves.
struct NamePool {
  std::string bytes;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> spans;

  void add(std::string_view name) {
    spans.emplace_back(static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint16_t>(name.size()));
    bytes += name;
  }
  std::string_view at(std::size_t i) const { return std::string_view(bytes).substr(spans[i].first, spans[i].second); }
};

struct Found {
  NamePool transcripts;
  NamePool companion_stems;
  std::vector<Companion> companions;  // each stem pointing into nothing: see companion_stems
};

bool read_names(const fs::path& folder, Found& found) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return false;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (auto companion = companion_of(name)) {
      found.companion_stems.add(companion->stem);
      companion->stem = {};
      found.companions.push_back(*companion);
    }
    if (const auto stem = transcript_stem(name); stem && is_regular_entry(folder, *entry)) found.transcripts.add(*stem);
  }
  return true;
}

// The companions of each stem, merged, in an open table keyed by the stem: a folder of a
// hundred thousand sessions holds a few hundred thousand companions, and a node per stem would
// cost a cache miss per look.
class StemTable {
 public:
  StemTable(const NamePool& stems, std::size_t count) : stems_(stems) {
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    slots_.assign(size, kEmpty);
  }
  Companions& at(std::uint32_t stem) {
    std::uint32_t& slot = find(stems_.at(stem));
    if (slot == kEmpty) {
      slot = static_cast<std::uint32_t>(merged_.size());
      merged_.push_back({stem, {}});
    }
    return merged_[slot].second;
  }
  const Companions* find_stem(std::string_view stem) {
    const std::uint32_t slot = find(stem);
    return slot == kEmpty ? nullptr : &merged_[slot].second;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  std::uint32_t& find(std::string_view stem) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(stem)&mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmpty || stems_.at(merged_[slots_[i]].first) == stem) return slots_[i];
    }
  }
  const NamePool& stems_;
  std::vector<std::uint32_t> slots_;
  std::vector<std::pair<std::uint32_t, Companions>> merged_;
};

// Each transcript's companions, found by its stem.
std::vector<Companions> companions_of(const Found& found) {
  StemTable table(found.companion_stems, found.companions.size());
  for (std::size_t i = 0; i < found.companions.size(); ++i) {
    const Companion& c = found.companions[i];
    Companions& to = table.at(static_cast<std::uint32_t>(i));
    to.upgrade = to.upgrade || c.upgrade;
    to.summary = to.summary || c.summary;
    if (c.audio >= 0 && (to.audio < 0 || c.audio < to.audio)) to.audio = c.audio;
  }
  std::vector<Companions> out(found.transcripts.spans.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (const Companions* c = table.find_stem(found.transcripts.at(i))) out[i] = *c;
  }
  return out;
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The started_at parse_filename_datetime gives the stem, made without its allocations for the
// stems the app writes ("<YYYY-MM-DD>_<HH-MM-SS>[_title]"), which a large library is made of.
void add_started_at(NamePool& starts, std::string_view raw) {
  if (raw.size() >= 19 && raw.substr(0, 10).find('_') == std::string_view::npos && raw[10] == '_' &&
      (raw.size() == 19 || raw[19] == '_') && digits(raw.substr(11, 2)) && raw[13] == '-' &&
      digits(raw.substr(14, 2)) && raw[16] == '-' && digits(raw.substr(17, 2))) {
    const char time[] = {'T', raw[11], raw[12], ':', raw[14], raw[15], ':', raw[17], raw[18]};
    starts.spans.emplace_back(static_cast<std::uint32_t>(starts.bytes.size()), std::uint16_t{19});
    starts.bytes += raw.substr(0, 10);
    starts.bytes.append(time, sizeof time);
    return;
  }
  starts.add(parse_filename_datetime(is_utf8(raw) ? std::string(raw) : text::from_utf8_lossy(raw)));
}

// The first sixteen bytes of a started_at as two numbers that compare as the bytes do.
struct SortKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::uint32_t place = 0;
};

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0U);
  return v;
}

// The places newest first, ties in the folder's order, as sort_newest_first leaves them.
std::vector<std::uint32_t> newest_first(const NamePool& starts) {
  const std::size_t n = starts.spans.size();
  std::vector<SortKey> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view s = starts.at(i);
    keys[i] = {big_endian(s.substr(0, std::min<std::size_t>(8, s.size()))),
               big_endian(s.size() > 8 ? s.substr(8, 8) : std::string_view()), static_cast<std::uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
    if (a.high != b.high) return a.high > b.high;
    if (a.low != b.low) return a.low > b.low;
    const int c = starts.at(a.place).compare(starts.at(b.place));
    return c != 0 ? c > 0 : a.place < b.place;
  });
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = keys[i].place;
  return order;
}

}  // namespace

std::optional<Catalogue> catalogue_of(const fs::path& folder) {
  Found found;
  if (!read_names(folder, found)) return std::nullopt;
  const std::size_t n = found.transcripts.spans.size();
  const std::vector<Companions> companions = companions_of(found);
  NamePool starts;
  starts.spans.reserve(n);
  starts.bytes.reserve(n * 19);
  for (std::size_t i = 0; i < n; ++i) add_started_at(starts, found.transcripts.at(i));
  const std::vector<std::uint32_t> order = newest_first(starts);
  Catalogue c;
  c.entries.reserve(n);
  c.stems.reserve(found.transcripts.bytes.size());
  c.starts.reserve(starts.bytes.size());
  for (const std::uint32_t i : order) {
    Catalogue::Entry e;
    e.stem_at = static_cast<std::uint32_t>(c.stems.size());
    e.stem_size = found.transcripts.spans[i].second;
    e.started_at = static_cast<std::uint32_t>(c.starts.size());
    e.started_size = starts.spans[i].second;
    e.companions = companions[i];
    c.stems += found.transcripts.at(i);
    c.starts += starts.at(i);
    c.entries.push_back(e);
    count_day(c.days, day_of(starts.at(i)));
  }
  return c;
}

std::pair<std::size_t, std::size_t> Catalogue::within(const ListFilter& filter) const {
  const auto day = [&](std::size_t rank) { return day_of(started(rank)); };
  // Days fall from the first rank to the last, so each bound cuts the list once.
  std::size_t first = 0, last = size();
  if (!filter.to.empty()) {
    std::size_t lo = 0, hi = size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (day(mid) > filter.to)
        lo = mid + 1;
      else
        hi = mid;
    }
    first = lo;
  }
  if (!filter.from.empty()) {
    std::size_t lo = first, hi = size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (day(mid) >= filter.from)
        lo = mid + 1;
      else
        hi = mid;
    }
    last = lo;
  }
  return {first, std::max(first, last)};
}

bool Catalogue::same_as(const Catalogue& o) const {
  if (stems != o.stems || entries.size() != o.entries.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& a = entries[i].companions;
    const auto& b = o.entries[i].companions;
    if (entries[i].stem_size != o.entries[i].stem_size || a.audio != b.audio || a.upgrade != b.upgrade ||
        a.summary != b.summary)
      return false;
  }
  return true;
}

Listing::Transcript Catalogue::transcript(std::size_t rank) const {
  const std::string_view raw = raw_stem(rank);
  std::string stem = is_utf8(raw) ? std::string(raw) : text::from_utf8_lossy(raw);
  return {std::string(raw) + ".md", std::string(raw), std::move(stem)};
}

}  // namespace parlix::sessions
