// The fuzz targets: every reader of outside input, with the invariants each must keep.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "app/bridge/bridge_messages.h"
#include "app/session_audio.h"
#include "base/json.h"
#include "fuzz.h"
#include "jobs/summary_file.h"
#include "jobs/upgrade_records.h"
#include "library/sessions.h"
#include "library/settings_json.h"
#include "recording/hotkeys.h"
#include "speech/chat.h"
#include "speech/prompt_cache.h"
#include "speech/sse_reader.h"
#include "speech/vertex_protocol.h"

namespace parlix::fuzz {
namespace {

namespace fs = std::filesystem;
// What a check returns when its invariants held or when the reader refused the input; every other
// return is a text saying which invariant broke. The lambdas leave their return type to be
// deduced, so all returns of one lambda must be std::string, which is why bare literals are
// wrapped.
const std::string kOk;

// One private folder for the targets that read files, removed at exit.
const fs::path& scratch_folder() {
  static const fs::path folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/parlix-fuzz-XXXXXX";
    // mkdtemp replaces the six X characters inside templ itself, so from here on templ holds the
    // real folder name. Without a folder the file targets have nowhere to write, so the run ends.
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch_folder(), ec);
    });
    return fs::path(templ);
  }();
  return folder;
}

// Truncating matters because a target writes to the same names for every input: the tail of a
// longer earlier input would otherwise remain behind a shorter one. Binary mode keeps the bytes as
// given.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The fields a summary job keeps in its front matter.
bool same_front_matter(const summaries::Summary& a, const summaries::Summary& b) {
  // The overview and decisions are not compared, so a change to them in the Markdown round trip
  // goes unreported. A new front matter field is checked only once it is added here.
  return a.id == b.id && a.session_id == b.session_id && a.status == b.status && a.queued_at == b.queued_at &&
         a.started_at == b.started_at && a.completed_at == b.completed_at && a.vendor == b.vendor &&
         a.source_kind == b.source_kind && a.session_title == b.session_title &&
         a.session_duration_seconds == b.session_duration_seconds && a.extra_context == b.extra_context &&
         a.error_code == b.error_code && a.error_message == b.error_message && a.usage == b.usage;
}

Target front_matter() {
  return {"front_matter",
          {"---\nduration: 95\nsource: import\ntitle_source: manual\nchecklist:\n  name: \"Sales\"\n  items:\n"
           "    - \"Budget\": \"JA\"\n---\n# Conversation\n\n**[00:00]** Hallo\n\n**[00:30]** Daar\n",
           "**[00:00]** no block\n"},
          {"---", "\n", "duration: ", "checklist:", "  items:", "    - ", "\": \"", "**[", "]** ", "01:02:03", "\r\n"},
          [](std::string_view input) {
            // There is no refusal to test for: any bytes must give a result. The body left by this
            // parser is what the chunk reader gets, so the two run chained, and the check is that
            // both return.
            const auto fm = sessions::parse_frontmatter(input);
            (void)sessions::first_chunks_text(fm.body);
            return kOk;
          }};
}

Target session_detail() {
  return {"session_detail",
          {"---\nduration: 60\n---\n# Conversation\n\n**[00:00]** Hallo\n\n**[00:30]** budget\n",
           "**[62:05]** late\n\n**[xx]** bad\n"},
          {"**[", "]** ", "---\n", "duration: ", "\n\n", "62:05", "\xff", "budget"},
          [](std::string_view input) {
            // Both files carry fixed names, so the folder holds just this pair after every input.
            // The session count below relies on that: another target that put sessions in the same
            // folder would upset it.
            const fs::path& folder = scratch_folder();
            constexpr std::string_view kId = "2025-03-07_14-05-09_Fuzz";
            put(folder / fmt::format("{}.md", kId), input);
            // The upgrade gets the second half of the input, so the two transcripts usually
            // differ: of 10 bytes it receives the last 5. An empty input gives two empty files.
            put(folder / fmt::format("{}_upgrade.md", kId), input.substr(input.size() / 2));
            auto detail = sessions::load_session_detail(folder, kId);
            // Finding no detail is accepted for broken content, but a detail that is found must
            // carry the id it was asked for.
            if (detail && detail->id != kId) return std::string("detail names another session");
            const auto listed = sessions::scan_sessions(folder);
            // Two files, one session: the upgrade must not be listed as a session of its own, and
            // the session must stay listed however broken its text is.
            if (listed.size() != 1) return fmt::format("{} sessions listed, 1 expected", listed.size());
            (void)sessions::search_session_ids(folder, input.substr(0, 8));
            return kOk;
          }};
}

Target settings_json() {
  // The first example is written by the serializer itself, so it follows the settings when their
  // fields change.
  return {
      "settings_json",
      {settings::serialize_settings(settings::Settings::defaults()),
       R"({"storage_path": "/s", "hotkey_push_to_talk": "Ctrl+Space", "hotkey_toggle": "Alt+R", "language": "fr", "setup_complete": true})"},
      {"\"", "\": ", ", ", "null", "true", "1e999", "-1", "\"\\u0000\"", "{}", "[]", "\"api_key\": \"k\""},
      [](std::string_view input) {
        auto parsed = settings::parse_settings(input);
        if (!parsed) return kOk;
        const std::string saved = settings::serialize_settings(*parsed);
        auto again = settings::parse_settings(saved);
        if (!again) return "saved settings do not parse: " + again.error().to_string();
        // Values are compared, not texts, because the input may order or space its members
        // differently from the saved form. Whatever the parser accepts must therefore survive
        // being written and read again.
        if (*again != *parsed) return std::string("settings changed in a save and load");
        return kOk;
      }};
}

Target hotkey_text() {
  return {"hotkey_text",
          {"Ctrl+Space", "Cmd+Shift", "Alt+R", "Ctrl+Alt+F5", "Super+Ctrl"},
          {"+", "Cmd", "Ctrl", "Alt", "Option", "Shift", "Fn", "Space", "F12", "Num", " "},
          [](std::string_view input) {
            const auto a = hotkeys::parse_hotkey(input);
            // Parsing the same text twice must give equal results; a difference would mean that
            // the parser depends on something other than its input.
            if (a != hotkeys::parse_hotkey(input)) return std::string("parse is not deterministic");
            (void)hotkeys::debug_text(a);
            return kOk;
          }};
}

Target event_stream() {
  return {"event_stream",
          {"data: {\"a\":1}\n\ndata: b\r\n\r\n: comment\nevent: x\ndata: [DONE]\n\n", "data:x\ndata: y\n\n"},
          {"data: ", "\n\n", "\r\n\r\n", "\r\n", "[DONE]", "event: ", ":", "\r"},
          [](std::string_view input) {
            // One reader gets the whole input, the other the same bytes in pieces. Both lists own
            // copies of the event data, so they can be compared after feeding.
            std::vector<std::string> whole, pieces;
            sse::EventReader one;
            one.feed(input, [&](std::string_view d) { whole.emplace_back(d); });
            // The same bytes in pieces whose sizes come from the input itself.
            sse::EventReader chunked;
            std::size_t at = 0;
            // An empty input never enters the loop, which also keeps the remainder by input.size()
            // from dividing by zero.
            for (std::size_t i = 0; at < input.size(); ++i) {
              // Sizes run from 1 to 7, so each round advances. For an input starting with "da",
              // 'd' is 100 and gives 1 + 2 = 3 bytes, then 'a' is 97 and gives 1 + 6 = 7. Without
              // the unsigned cast, a byte above 127 could be negative and give a huge size.
              const std::size_t n = 1 + static_cast<unsigned char>(input[i % input.size()]) % 7;
              // substr shortens the last piece to what is left, so at may pass the end afterwards,
              // which ends the loop.
              chunked.feed(input.substr(at, n), [&](std::string_view d) { pieces.emplace_back(d); });
              at += n;
            }
            if (whole != pieces) return std::string("events depend on how the stream was cut");
            // Equal events are not enough: the unfinished rest must match too, or the next bytes
            // could complete different events in the two readers.
            if (one.pending() != chunked.pending()) return std::string("pending bytes depend on the cut");
            return kOk;
          }};
}

Target vertex_reply() {
  return {
      "vertex_reply",
      {R"({"candidates":[{"content":{"parts":[{"text":"Hallo"},{"text":" daar"}]},"finishReason":"STOP"}],)"
       R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"totalTokenCount":7},"modelVersion":"m"})"},
      {"\"candidates\"", "\"parts\"", "\"text\"", "\"finishReason\"", "null", "-1", "18446744073709551616", "[", "{"},
      [](std::string_view input) {
        auto chunk = vertex::parse_stream_chunk(input);
        if (!chunk) return kOk;
        vertex::TranscriptionResult result;
        // The chunk is applied to a fresh result, and the text handed to the callback is dropped.
        // Nothing is compared; the steps after parsing only have to cope with every chunk the
        // parser accepts.
        vertex::apply_chunk(result, *chunk, [](std::string_view) {});
        (void)vertex::joined_text(*chunk);
        return kOk;
      }};
}

Target chat_reply() {
  return {
      "chat_reply",
      {R"({"choices":[{"message":{"content":"<think>x</think>Answer"}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"},
      {"\"choices\"", "\"message\"", "\"content\"", "</think>", "<think>", "\"usage\"", "null", "1.5", "-3"},
      [](std::string_view input) {
        (void)transcription::parse_chat_reply(input);
        return kOk;
      }};
}

// The example is a serialized job whose title holds quotes and a line break and whose error
// message holds a colon, characters that front matter must escape or quote to read back unchanged.
Target summary_job_file() {
  summaries::Summary job;
  job.id = "sum-18a2b3c4d5e6f708";
  job.session_id = "2025-03-07_14-05-09_Gesprek";
  job.status = summaries::SummaryStatus::complete;
  job.queued_at = "2025-03-07T13:05:09.042Z";
  job.vendor = {"vertex", "gemini"};
  job.session_title = "Gesprek \"A\"\nB";
  job.error_message = "x: y";
  job.usage.total_tokens = 9;
  job.overview = "Overview text";
  job.decisions = {"one", "two"};
  return {"summary_job_file",
          {summaries::serialize_summary_md(job)},
          {"---\n", "\n", "\r\n", ": ", "\"", "\\", "\\n", "id: ", "session_id: ", "status: ", "# Overview",
           "## Decisions", "- ", "```"},
          [](std::string_view input) {
            auto parsed = summaries::parse_summary_md(input);
            if (parsed) {
              auto again = summaries::parse_summary_md(summaries::serialize_summary_md(*parsed));
              // The first parse accepted the job, so its saved form must be accepted as well.
              if (!again) return std::string("a saved job has no id");
              if (!same_front_matter(*parsed, *again)) return std::string("front matter changed in a save and load");
            }
            // The older store's JSON form.
            auto doc = json::parse_strict(input);
            if (doc) {
              auto from = summaries::summary_from_json(*doc);
              if (from) {
                auto back = summaries::summary_from_json(summaries::to_json(*from));
                if (!back || !(*back == *from)) return std::string("JSON form changed in a round trip");
              }
            }
            return kOk;
          }};
}

Target upgrade_job_file() {
  return {
      "upgrade_job_file",
      {R"({"upgrades":[{"id":"up-1","session_id":"s","status":"queued","queued_at":"q","source_audio_path":"/a.mp3"}]})",
       R"({"upgrades":[]})"},
      {"\"upgrades\"", "\"status\"", "\"complete\"", "\"usage\"", "null", "{", "[", "\"id\""},
      [](std::string_view input) {
        auto jobs = upgrades::parse_legacy_store(input);
        if (!jobs) return kOk;
        // The store is compared as parsed jobs, so their order and fields must survive the
        // rewrite; an empty list is a valid store too.
        auto again = upgrades::parse_legacy_store(upgrades::legacy_store_text(*jobs));
        if (!again) return "saved store does not parse: " + again.error();
        if (*again != *jobs) return std::string("jobs changed in a save and load");
        return kOk;
      }};
}

Target prompt_cache() {
  return {"prompt_cache",
          {R"({"fetched_at":"2025-03-07T13:05:09Z","version":"3","summary":{"nl":{"template":"T","updated_at":"u"}}})"},
          {"\"fetched_at\"", "\"version\"", "\"template\"", "\"updated_at\"", "{", "}", "null", "2"},
          [](std::string_view input) {
            auto cache = prompt_cache::parse_cache(input);
            if (!cache) return kOk;
            auto again = prompt_cache::parse_cache(prompt_cache::to_json_text(*cache));
            if (!again) return "saved cache does not parse: " + again.error();
            // An accepted cache must equal its saved and reloaded form, down to the nested
            // templates.
            if (!(*again == *cache)) return std::string("cache changed in a save and load");
            return kOk;
          }};
}

Target page_message() {
  return {"page_message",
          {R"({"cmd":"save_settings","args":{"newSettings":{"language":"nl"}}})", R"({"listen":"recording-state"})",
           R"({"cmd":"store_api_key","args":{"vendor":"groq","apiKey":"gsk_x"}})", R"({"cmd":"x","bytes":true})",
           R"({"cmd":"set_active_checklist","args":{"name":"n","items":["a","b"]}})"},
          {"\"cmd\"", "\"args\"", "\"bytes\"", "\"listen\"", "\"unlisten\"", "4294967296", "-1", "null", "[", "{"},
          [](std::string_view input) {
            auto message = app::parse_bridge_message(input);
            if (!message) return kOk;
            // Only a command carries arguments, so the check ends here for other messages, such as
            // a listen request.
            const auto* args = std::get_if<app::CommandArgs>(&*message);
            if (!args) return kOk;
            // Every accessor is tried on every key, whatever the value's type, so u32 also meets
            // texts, lists and absent members. 4294967296 among the fragments is one more than 32
            // bits hold. Results are dropped, since a refusal is a proper answer.
            for (const char* key : {"apiKey", "vendor", "name", "items", "words", "newSettings", "n"}) {
              (void)args->text(key);
              (void)args->optional_text(key);
              (void)args->u32(key);
              (void)args->boolean(key);
              (void)args->texts(key);
              (void)args->any(key);
            }
            (void)args->record<settings::Settings>("newSettings", settings::settings_from_json);
            return kOk;
          }};
}

Target range_header() {
  return {"range_header",
          {"bytes=0-", "bytes=-500", "bytes=10-20,30-40", "bytes=1000-"},
          {"bytes=", "-", ",", " ", "0", "999", "18446744073709551615", "items="},
          [](std::string_view input) {
            // In a file of 1 byte the only valid part is 0-0; the largest 64-bit length exposes
            // sums that overflow.
            for (const std::uint64_t length :
                 {std::uint64_t{1}, std::uint64_t{1000}, std::numeric_limits<std::uint64_t>::max()}) {
              const auto r = session_audio::parse_range(input, length);
              // The end is inclusive: for 1000 bytes, 500-999 passes and 500-1000 fails. Results
              // of another kind are not checked.
              if (r.kind == session_audio::ByteRange::Kind::part && (r.start > r.end || r.end >= length))
                return fmt::format("range {}-{} outside a file of {} bytes", r.start, r.end, length);
            }
            return kOk;
          }};
}

}  // namespace

// A new target runs only when it is added to this list. Each call builds the targets anew,
// serializing the example settings and job again.
std::vector<Target> all_targets() {
  return {front_matter(), session_detail(),   settings_json(),    hotkey_text(),  event_stream(), vertex_reply(),
          chat_reply(),   summary_job_file(), upgrade_job_file(), prompt_cache(), page_message(), range_header()};
}

}  // namespace parlix::fuzz
