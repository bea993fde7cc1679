#include "jobs/summary_records.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "base/try.h"
#include "library/session_id.h"

namespace parlix::summaries {
namespace {

using json::Json;
using json_fields::optional_string;
using json_fields::optional_u32;
using json_fields::optional_u64;
using json_fields::required_string;
using json_fields::string_list;

constexpr std::string_view kTag = "summaries";

using jobs::opt_json;

// Undoes push_kv_quoted's escapes from left to right: \\, \" and the line-break escapes \n and
// \r. Values without line breaks read back as they were written either way.
std::string unescape_quoted(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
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

struct FrontMatterSplit {
  std::string_view front;
  std::string_view body;
};

FrontMatterSplit split_front_matter(std::string_view text) {
  if (text.starts_with("---")) {
    const std::size_t close = text.find("\n---", 3);
    if (close != std::string_view::npos) {
      std::string_view body = text.substr(close + 4);
      while (!body.empty() && (body.front() == '\n' || body.front() == '\r')) body.remove_prefix(1);
      return {text.substr(3, close - 3), body};
    }
  }
  return {{}, text};
}

std::vector<std::pair<std::string, std::string>> read_front_matter(std::string_view front) {
  std::vector<std::pair<std::string, std::string>> map;
  for (std::string_view line : text::split_lines(front)) {
    line = text::trim_end(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, colon));
    std::string_view value = text::trim(line.substr(colon + 1));
    if (key.empty()) continue;
    std::string stored;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      stored = unescape_quoted(value.substr(1, value.size() - 2));
    } else {
      stored = std::string(value);
    }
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
      if (!job.overview.empty()) job.overview += ' ';
      job.overview += line;
    }
  }
}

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

void migrate_legacy_json(const std::filesystem::path& folder) {
  const auto legacy = folder / "summaries.json";
  std::error_code ec;
  if (!std::filesystem::exists(legacy, ec)) return;
  const auto text = files::read_text(legacy);
  if (!text) {
    log::line(kTag, "migration: read failed: {}", text.error().message());
    return;
  }
  std::vector<Summary> jobs;
  std::string parse_error;
  if (const auto parsed = json::parse_strict(*text); !parsed) {
    parse_error = parsed.error().to_string();
  } else if (!parsed->is_object() || !parsed->contains("summaries")) {
    parse_error = json_fields::missing_field("summaries");
  } else if (!(*parsed)["summaries"].is_array()) {
    parse_error = json_fields::type_error("summaries", "an array");
  } else {
    for (const auto& item : (*parsed)["summaries"]) {
      auto job = summary_from_json(item);
      if (!job) {
        parse_error = job.error();
        break;
      }
      jobs.push_back(std::move(*job));
    }
  }
  if (!parse_error.empty()) {
    log::line(kTag, "migration: parse failed: {} — leaving JSON in place", parse_error);
    return;
  }
  std::size_t converted = 0;
  for (const auto& job : jobs) {
    if (!has_valid_ids(job)) {
      log::line(kTag, "migration: skip job {}: invalid session id {}", text::debug_quoted(job.id),
                text::debug_quoted(job.session_id.value_or("")));
      continue;
    }
    const auto path = summary_path(folder, job);
    if (std::filesystem::exists(path, ec)) continue;
    if (auto written = write_summary_md(path, job); !written) {
      log::line(kTag, "migration: write {} failed: {}", path.string(), written.error().message());
    } else {
      ++converted;
    }
  }
  auto archive = legacy;
  archive.replace_extension("json.migrated");
  std::filesystem::rename(legacy, archive, ec);
  if (ec) log::line(kTag, "migration: archive rename failed: {}", ec.message());
  log::line(kTag, "migration: {}/{} converted; legacy archived as {}", converted, jobs.size(), archive.string());
}

bool is_job_file_name(const std::filesystem::path& path) {
  if (path.extension() != ".md") return false;
  const std::string stem = path.stem().string();
  return text::is_valid_utf8(stem) && stem.size() >= 8 &&
         (stem.ends_with("_summary") || stem.starts_with("summary-"));
}

}  // namespace


Summary Summary::new_queued(const Clock& clock, std::optional<std::string> session_id,
                            std::optional<std::string> session_title, std::uint32_t session_duration_seconds,
                            SummaryVendor vendor, std::string source_kind, std::optional<std::string> extra_context) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  Summary job;
  job.id = fmt::format("sum-{:x}", since_epoch < 0 ? 0ULL : static_cast<unsigned long long>(since_epoch));
  job.session_id = std::move(session_id);
  job.queued_at = now_iso(clock);
  job.vendor = std::move(vendor);
  job.source_kind = std::move(source_kind);
  job.session_title = std::move(session_title);
  job.session_duration_seconds = session_duration_seconds;
  job.extra_context = std::move(extra_context);
  return job;
}

Json to_json(const Summary& job) {
  Json out = Json::object();
  out["id"] = job.id;
  out["session_id"] = opt_json(job.session_id);
  out["status"] = status_word(job.status);
  out["queued_at"] = job.queued_at;
  out["started_at"] = opt_json(job.started_at);
  out["completed_at"] = opt_json(job.completed_at);
  Json vendor = Json::object();
  vendor["vendor"] = job.vendor.vendor;
  vendor["model"] = job.vendor.model;
  out["vendor"] = std::move(vendor);
  out["source_kind"] = job.source_kind;
  out["overview"] = job.overview;
  out["decisions"] = job.decisions;
  out["action_items"] = job.action_items;
  out["raw_text"] = job.raw_text;
  out["error_code"] = opt_json(job.error_code);
  out["error_message"] = opt_json(job.error_message);
  Json usage = Json::object();
  usage["prompt_tokens"] = opt_json(job.usage.prompt_tokens);
  usage["output_tokens"] = opt_json(job.usage.output_tokens);
  usage["total_tokens"] = opt_json(job.usage.total_tokens);
  out["usage"] = std::move(usage);
  out["session_title"] = opt_json(job.session_title);
  out["session_duration_seconds"] = job.session_duration_seconds;
  out["extra_context"] = opt_json(job.extra_context);
  return out;
}

std::expected<Summary, std::string> summary_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  Summary job;
  auto id = TRY(required_string(value, "id"));
  job.id = std::move(id);
  auto status = TRY(required_string(value, "status"));
  const auto parsed_status = status_from_word(status);
  if (!parsed_status) return std::unexpected(fmt::format("unknown status `{}`", status));
  job.status = *parsed_status;
  auto queued_at = TRY(required_string(value, "queued_at"));
  job.queued_at = std::move(queued_at);
  const auto vendor = value.find("vendor");
  if (vendor == value.end()) return std::unexpected(json_fields::missing_field("vendor"));
  if (!vendor->is_object()) return std::unexpected(json_fields::type_error("vendor", "an object"));
  auto vendor_name = TRY(required_string(*vendor, "vendor"));
  auto model = TRY(required_string(*vendor, "model"));
  job.vendor = {std::move(vendor_name), std::move(model)};

  std::string error;
  const auto take = [&](auto result, auto& into) {
    if (!error.empty()) return;
    if (!result) {
      error = result.error();
    } else {
      into = std::move(*result);
    }
  };
  take(optional_string(value, "session_id"), job.session_id);
  take(optional_string(value, "started_at"), job.started_at);
  take(optional_string(value, "completed_at"), job.completed_at);
  std::optional<std::string> source_kind, overview, raw_text;
  take(optional_string(value, "source_kind"), source_kind);
  take(optional_string(value, "overview"), overview);
  take(optional_string(value, "raw_text"), raw_text);
  take(string_list(value, "decisions"), job.decisions);
  take(string_list(value, "action_items"), job.action_items);
  take(optional_string(value, "error_code"), job.error_code);
  take(optional_string(value, "error_message"), job.error_message);
  take(optional_string(value, "session_title"), job.session_title);
  take(optional_string(value, "extra_context"), job.extra_context);
  if (const auto usage = value.find("usage"); usage != value.end() && !usage->is_null()) {
    if (!usage->is_object()) return std::unexpected(json_fields::type_error("usage", "an object"));
    take(optional_u64(*usage, "prompt_tokens"), job.usage.prompt_tokens);
    take(optional_u64(*usage, "output_tokens"), job.usage.output_tokens);
    take(optional_u64(*usage, "total_tokens"), job.usage.total_tokens);
  }
  std::optional<std::uint32_t> duration;
  take(optional_u32(value, "session_duration_seconds"), duration);
  if (!error.empty()) return std::unexpected(error);
  job.session_duration_seconds = duration.value_or(0);
  job.source_kind = source_kind.value_or("");
  job.overview = overview.value_or("");
  job.raw_text = raw_text.value_or("");
  return job;
}

bool has_valid_ids(const Summary& job) {
  return sessions::is_valid_session_id(job.id) && (!job.session_id || sessions::is_valid_session_id(*job.session_id));
}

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
  if (value.empty()) return false;
  if (value.front() == '"' || text::trim(value).size() != value.size()) return true;
  return value.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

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
  if (job.session_duration_seconds != 0) push_kv(out, "session_duration_seconds", std::to_string(job.session_duration_seconds));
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

std::expected<Summary, std::string> parse_summary_md(std::string_view text) {
  const auto [front, body] = split_front_matter(text);
  const auto map = read_front_matter(front);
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
  job.status = status_from_word(plain("status")).value_or(SummaryStatus::queued);
  job.session_duration_seconds = static_cast<std::uint32_t>(text::parse_unsigned(plain("session_duration_seconds"), UINT32_MAX).value_or(0));
  job.usage.prompt_tokens = text::parse_unsigned(plain("prompt_tokens"));
  job.usage.output_tokens = text::parse_unsigned(plain("output_tokens"));
  job.usage.total_tokens = text::parse_unsigned(plain("total_tokens"));
  read_body(body, job);
  return job;
}

SummaryStore SummaryStore::load(const std::filesystem::path& folder) {
  migrate_legacy_json(folder);
  SummaryStore store;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return store;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto path = it->path();
    if (!is_job_file_name(path)) continue;
    const auto text = files::read_text(path);
    if (!text) {
      log::line(kTag, "skip {}: {}", path.string(), text.error().message());
      continue;
    }
    auto job = parse_summary_md(*text);
    if (!job) {
      log::line(kTag, "skip {}: {}", path.string(), job.error());
      continue;
    }
    if (!has_valid_ids(*job)) {
      log::line(kTag, "skip {}: invalid session id", path.string());
      continue;
    }
    store.jobs_.push_back(std::move(*job));
  }
  std::size_t requeued = 0;
  for (auto& job : store.jobs_) {
    if (job.status != SummaryStatus::processing) continue;
    job.status = SummaryStatus::queued;
    job.started_at.reset();
    ++requeued;
  }
  if (requeued > 0) log::line(kTag, "crash recovery: {} jobs requeued", requeued);
  return store;
}

Summary* SummaryStore::get_mut(std::string_view id) {
  for (auto& job : jobs_) {
    if (job.id == id) return &job;
  }
  return nullptr;
}

std::optional<Summary> SummaryStore::remove(std::string_view id) {
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (it->id != id) continue;
    Summary removed = std::move(*it);
    jobs_.erase(it);
    return removed;
  }
  return std::nullopt;
}

}  // namespace parlix::summaries
