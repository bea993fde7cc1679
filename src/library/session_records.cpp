/*
 * Turns the session records into JSON objects, one to_json overload for each record type. The
 * overload for a whole session calls those for its chunks and its checklist and moves or assigns
 * their results into its own object.
 */
#include "library/session_records.h"

namespace parlix::sessions {

json::Json to_json(const ChecklistResult& checklist) {
  json::Json items = json::Json::array();
  // Items keep their order, and a checklist without any still gets an empty array.
  for (const auto& item : checklist.items) {
    json::Json entry = json::Json::object();
    entry["text"] = item.text;
    entry["checked"] = item.checked;
    items.push_back(std::move(entry));
  }
  json::Json out = json::Json::object();
  out["name"] = checklist.name;
  out["items"] = std::move(items);
  return out;
}

json::Json to_json(const SessionChunk& chunk) {
  json::Json out = json::Json::object();
  out["relative_time"] = chunk.relative_time;
  out["offset_seconds"] = chunk.offset_seconds;
  out["text"] = chunk.text;
  return out;
}

// The result depends on the record's fields alone. SessionLibrary::scan_texts relies on this when
// it copies the text of an equal record.
json::Json to_json(const SessionSummary& s) {
  json::Json out = json::Json::object();
  out["id"] = s.id;
  out["started_at"] = s.started_at;
  out["duration_seconds"] = s.duration_seconds;
  out["title"] = s.title;
  out["audio_file"] = s.audio_file;
  out["markdown_file"] = s.markdown_file;
  out["has_checklist"] = s.has_checklist;
  out["text"] = s.text;
  out["premium_text"] = s.premium_text;
  out["source"] = s.source;
  return out;
}

json::Json to_json(const SessionDetail& d) {
  json::Json chunks = json::Json::array();
  for (const auto& chunk : d.chunks) chunks.push_back(to_json(chunk));
  json::Json out = json::Json::object();
  out["id"] = d.id;
  out["started_at"] = d.started_at;
  out["duration_seconds"] = d.duration_seconds;
  out["title"] = d.title;
  out["text"] = d.text;
  out["chunks"] = std::move(chunks);
  out["audio_file"] = d.audio_file;
  out["markdown_file"] = d.markdown_file;
  // The one key that may be absent; the others are written even when their values are empty.
  if (d.checklist) out["checklist"] = to_json(*d.checklist);
  out["premium_text"] = d.premium_text;
  return out;
}

}  // namespace parlix::sessions
