/*
 * Turns a summary job into Markdown text and back. For writing, serialize_summary_md lays down the
 * front matter through push_kv and push_kv_quoted, then the body sections, and write_summary_md
 * hands the text to an atomic file write. For reading, parse_summary_md splits off the front
 * matter, collects its keys with read_front_matter and lets read_body fill the overview, the lists
 * and the raw text. Both directions must change together: the reader matches the key names,
 * escapes and section headings that the writer puts out.
 */
#include "jobs/summary_file.h"

#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "library/frontmatter.h"

namespace parlix::summaries {
namespace {

// Undoes push_kv_quoted's escapes from left to right: \\, \" and the line-break escapes \n and
// \r. Values without line breaks read back as they were written either way.
std::string unescape_quoted(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A pair is consumed as a whole, so an escaped backslash followed by a plain n gives backslash
    // and n, not a line break. A backslash at the end or before another character stays as it is.
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char next = v[i + 1];
      if (next == '\\' || next == '"') {
        out += next;
        ++i;
        continue;
      }
      if (next == 'n' || next == 'r') {
        out += next == 'n' ? '\n' : '\r';
        ++i;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}
// Collects the keys in the order they first appear. Blank lines, lines starting with # and lines
// without a colon or a key are passed over rather than reported.
std::vector<std::pair<std::string, std::string>> read_front_matter(std::string_view front) {
  std::vector<std::pair<std::string, std::string>> map;
  for (std::string_view line : text::split_lines(front)) {
    line = text::trim_end(line);
    if (line.empty() || line.front() == '#') continue;
    // Only the first colon splits the line, so a time such as 10:30:00 keeps its own colons in the
    // value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, colon));
    std::string_view value = text::trim(line.substr(colon + 1));
    if (key.empty()) continue;
    std::string stored;
    // A single quote character is both front and back. Without the size test, size() - 2 would
    // wrap round and that value would read back as empty.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      stored = unescape_quoted(value.substr(1, value.size() - 2));
    } else {
      stored = std::string(value);
    }
    // A repeated key overwrites the earlier value, so the last line wins and the map holds each
    // key once.
    bool replaced = false;
    for (auto& [k, v] : map) {
      if (k == key) {
        v = stored;
        replaced = true;
      }
    }
    if (!replaced) map.emplace_back(std::string(key), std::move(stored));
  }
  return map;
}

// Walks the body with two pieces of state, the current section and whether a fence is open. It
// appends to the fields of job, which must therefore start out empty. Text before the first
// heading is dropped.
void read_body(std::string_view body, Summary& job) {
  enum class Section { none, overview, decisions, actions, raw };
  Section section = Section::none;
  bool fenced = false;
  for (const std::string_view raw_line : text::split_lines(body)) {
    const std::string_view line = text::trim_end(raw_line);
    if (line.size() >= 3 && line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    // This comes before the heading tests so that a raw reply which itself contains "## Decisions"
    // stays raw text. The untrimmed line is kept here.
    if (fenced && section == Section::raw) {
      if (!job.raw_text.empty()) job.raw_text += '\n';
      job.raw_text += raw_line;
      continue;
    }
    const std::string lower = text::to_lower(line);
    if (lower.starts_with("# overview")) {
      section = Section::overview;
    } else if (lower.starts_with("## decisions")) {
      section = Section::decisions;
    } else if (lower.starts_with("## actions")) {
      section = Section::actions;
    } else if (lower.starts_with("## raw response")) {
      section = Section::raw;
    } else if (section == Section::decisions || section == Section::actions) {
      if (line.starts_with("- ")) {
        auto& list = section == Section::decisions ? job.decisions : job.action_items;
        list.emplace_back(text::trim(line.substr(2)));
      }
    } else if (section == Section::overview && !line.empty()) {
      // Overview lines are joined by one space and empty lines add nothing: "A", "", "B" reads as
      // "A B".
      if (!job.overview.empty()) job.overview += ' ';
      job.overview += line;
    }
  }
}
// An empty list writes no heading at all, and the reader then leaves that list empty.
void push_section(std::string& out, std::string_view heading, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += heading;
  out += "\n\n";
  for (const auto& item : items) {
    out += "- ";
    out += text::trim(item);
    out += '\n';
  }
  out += '\n';
}

}  // namespace

// The name follows the session id, so it changes when the job moves to another session.
// SummaryQueue::save_one compares paths for this reason.
std::string summary_file_name(const Summary& job) {
  return job.session_id ? *job.session_id + "_summary.md" : "summary-" + job.id + ".md";
}

std::filesystem::path summary_path(const std::filesystem::path& folder, const Summary& job) {
  return folder / summary_file_name(job);
}

namespace {

// A plain value reads back as it stands unless the reader would trim it, take it for a quoted
// one, or lose it at a line break.
bool needs_quotes(std::string_view value) {
  // An empty value reads back as empty from a bare "key: " line, and the return also keeps front()
  // from being called on an empty view.
  if (value.empty()) return false;
  if (value.front() == '"' || text::trim(value).size() != value.size()) return true;
  return value.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// Backslashes in a plain value are written unescaped, which fits the reader: it undoes escapes
// only between quotes.
void push_kv(std::string& out, std::string_view key, std::string_view value) {
  if (needs_quotes(value)) return push_kv_quoted(out, key, value);
  out += key;
  out += ": ";
  out += value;
  out += '\n';
}

void push_kv_quoted(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ": \"";
  for (const char c : value) {
    switch (c) {
      // Without the doubling, a value like C:\new would read back with a line break in place of
      // \n.
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // The reader takes each value from one line, so line breaks travel as escapes.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += "\"\n";
}

// Unset optional fields get no line, so that they read back as unset rather than as empty text.
// Titles, extra context and error messages are free text and are quoted whatever they contain.
std::string serialize_summary_md(const Summary& job) {
  std::string out = "---\n";
  push_kv(out, "id", job.id);
  if (job.session_id) push_kv(out, "session_id", *job.session_id);
  push_kv(out, "status", status_word(job.status));
  push_kv(out, "queued_at", job.queued_at);
  if (job.started_at) push_kv(out, "started_at", *job.started_at);
  if (job.completed_at) push_kv(out, "completed_at", *job.completed_at);
  push_kv(out, "vendor", job.vendor.vendor);
  push_kv(out, "model", job.vendor.model);
  if (!job.source_kind.empty()) push_kv(out, "source_kind", job.source_kind);
  if (job.session_title) push_kv_quoted(out, "session_title", *job.session_title);
  if (job.session_duration_seconds != 0)
    push_kv(out, "session_duration_seconds", std::to_string(job.session_duration_seconds));
  if (job.extra_context) push_kv_quoted(out, "extra_context", *job.extra_context);
  if (job.error_code) push_kv(out, "error_code", *job.error_code);
  if (job.error_message) push_kv_quoted(out, "error_message", *job.error_message);
  if (job.usage.prompt_tokens) push_kv(out, "prompt_tokens", std::to_string(*job.usage.prompt_tokens));
  if (job.usage.output_tokens) push_kv(out, "output_tokens", std::to_string(*job.usage.output_tokens));
  if (job.usage.total_tokens) push_kv(out, "total_tokens", std::to_string(*job.usage.total_tokens));
  out += "---\n\n";

  if (!job.overview.empty()) {
    out += "# Overview\n\n";
    out += text::trim(job.overview);
    out += "\n\n";
  }
  push_section(out, "## Decisions", job.decisions);
  push_section(out, "## Actions", job.action_items);
  // The raw reply is written only when overview, decisions and actions are all empty; otherwise it
  // is left out of the file.
  if (job.overview.empty() && job.decisions.empty() && job.action_items.empty() && !job.raw_text.empty()) {
    out += "## Raw response\n\n```\n";
    out += text::trim(job.raw_text);
    out += "\n```\n";
  }
  return out;
}

std::expected<void, IoError> write_summary_md(const std::filesystem::path& path, const Summary& job) {
  return files::write_atomic(path, serialize_summary_md(job), "md.tmp");
}

// Only the id is required. Other missing keys fall back to unset, empty text or a default.
std::expected<Summary, std::string> parse_summary_md(std::string_view text) {
  // Without a front matter block the map is empty, so the parse ends at the id check.
  const auto block = frontmatter::find_block(text);
  const auto map = read_front_matter(block ? block->inner : std::string_view());
  const std::string_view body = block ? block->body : text;
  const auto find = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : map) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  const auto optional = [&](std::string_view key) -> std::optional<std::string> {
    const std::string* v = find(key);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  const auto plain = [&](std::string_view key) { return optional(key).value_or(""); };

  const std::string* id = find("id");
  if (!id) return std::unexpected(std::string("missing id"));
  Summary job;
  job.id = *id;
  job.session_id = optional("session_id");
  job.started_at = optional("started_at");
  job.completed_at = optional("completed_at");
  job.session_title = optional("session_title");
  job.extra_context = optional("extra_context");
  job.error_code = optional("error_code");
  job.error_message = optional("error_message");
  job.queued_at = plain("queued_at");
  job.vendor = {plain("vendor"), plain("model")};
  job.source_kind = plain("source_kind");
  // A missing or unknown status word becomes queued, the state SummaryQueue::pick_next selects.
  job.status = status_from_word(plain("status")).value_or(SummaryStatus::queued);
  // serialize_summary_md leaves out a duration of 0, and 0 is also what an unparsable number gives
  // here.
  job.session_duration_seconds =
      static_cast<std::uint32_t>(text::parse_unsigned(plain("session_duration_seconds"), UINT32_MAX).value_or(0));
  // Token counts stay unset when no number can be read, which keeps "not reported" apart from a
  // count of 0.
  job.usage.prompt_tokens = text::parse_unsigned(plain("prompt_tokens"));
  job.usage.output_tokens = text::parse_unsigned(plain("output_tokens"));
  job.usage.total_tokens = text::parse_unsigned(plain("total_tokens"));
  read_body(body, job);
  return job;
}

}  // namespace parlix::summaries
