#pragma once
// The session records the library hands to the page, and the checklist result a recording
// writes into a transcript's front matter.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace parlix::sessions {

struct ChecklistItemResult {
  std::string text;
  bool checked = false;
};

struct ChecklistResult {
  std::string name;
  std::vector<ChecklistItemResult> items;
};

// One timed piece of a transcript.
struct SessionChunk {
  std::string relative_time;  // the label exactly as written, e.g. "05:30"
  std::uint32_t offset_seconds = 0;
  std::string text;
};

// One entry of the session list.
struct SessionSummary {
  std::string id;
  std::string started_at;
  std::uint32_t duration_seconds = 0;
  std::string title;
  std::string audio_file;
  std::string markdown_file;
  bool has_checklist = false;
  std::string text;          // preview of the first pieces
  std::string premium_text;  // first 600 characters of the upgrade body
  std::string source;
};

// One session with everything the detail view shows.
struct SessionDetail {
  std::string id;
  std::string started_at;
  std::uint32_t duration_seconds = 0;
  std::string title;
  std::string text;
  std::vector<SessionChunk> chunks;
  std::string audio_file;
  std::string markdown_file;
  std::optional<ChecklistResult> checklist;
  std::string premium_text;
};

json::Json to_json(const ChecklistResult& checklist);
json::Json to_json(const SessionChunk& chunk);
json::Json to_json(const SessionSummary& summary);
// The key "checklist" is left out when the session has none.
json::Json to_json(const SessionDetail& detail);

}  // namespace parlix::sessions
