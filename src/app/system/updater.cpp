/*
 * Finds a newer release, downloads it and puts it in place of the running executable.
 * Updater::check fetches the manifest and parse_manifest turns it into an Update, which the caller
 * passes to download_and_install. That runs replaceable_executable, download and verify in this
 * order and writes to disk only after all three succeed, with the whole file held in memory until
 * then. An Updater keeps just its options and parsed key, so nothing is remembered between a check
 * and an install, and the install tests the address and version again.
 */
#include "app/system/updater.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "app/system/semver.h"
#include "base/files.h"
#include "base/log.h"
#include "base/service_hosts.h"
#include "base/try.h"

namespace parlix::updater {
namespace {

namespace fs = std::filesystem;

// Limits the two short exchanges, the manifest request and the HEAD request that asks for the
// size; the file itself gets the longer limit below.
constexpr auto kCheckTimeout = std::chrono::seconds(30);
constexpr auto kDownloadTimeout = std::chrono::minutes(30);
// A manifest is a few hundred bytes of JSON and its release notes.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// One row of the table that drives parse_manifest: the JSON key, the Update member it fills, and
// whether its absence is an error. A new text field needs a member in Update and a row here.
struct ManifestField {
  std::string_view name;
  std::string Update::*member;
  bool required;
};
constexpr ManifestField kManifestFields[] = {
    {"version", &Update::version, true}, {"date", &Update::date, false},          {"body", &Update::body, false},
    {"url", &Update::url, true},         {"signature", &Update::signature, true},
};

bool allowed_url(std::string_view url, bool allow_plain_http) {
  return url.starts_with("https://") || (allow_plain_http && url.starts_with("http://"));
}

std::expected<std::string, std::string> text_field(const json::Json& doc, std::string_view name, bool required) {
  const auto it = doc.find(name);
  // An explicit null is treated like a missing key: an error for a required field, an empty string
  // for an optional one. A value of another type is an error even when the field is optional.
  if (it == doc.end() || it->is_null()) {
    if (required) return std::unexpected(fmt::format("the release manifest has no `{}`", name));
    return std::string();
  }
  if (!it->is_string()) return std::unexpected(fmt::format("the release manifest's `{}` is not a text", name));
  return it->get<std::string>();
}

// "file:<name> version:<v> ...": fields separated by blanks or tabs.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
  std::size_t start = 0;
  while (start < comment.size()) {
    const std::size_t end = std::min(comment.find_first_of(" \t", start), comment.size());
    const std::string_view field = comment.substr(start, end - start);
    start = end + 1;
    // The size test demands at least one character after the colon, so "file:" alone counts as
    // absent, and the colon test keeps "filename:x" from matching "file". In "timestamp:5 file:app
    // version:1.2.0" the name "file" gives "app". The first match wins.
    if (field.size() > name.size() + 1 && field.starts_with(name) && field[name.size()] == ':')
      return field.substr(name.size() + 1);
  }
  return std::nullopt;
}

// The last segment of the address's path, without query or fragment.
std::string_view url_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = url.find("://");
  const std::size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  // With no slash after the host there is no path; without this test the last slash would be the
  // one in "://" and the host would pass for a file name.
  if (path == std::string_view::npos) return {};
  return url.substr(url.rfind('/') + 1);
}

// A version that does not parse makes this false, so callers refuse it. 1.10.0 is newer than
// 1.9.0, but 1.2.0-rc.1 is not newer than 1.2.0.
bool newer_than(std::string_view offered, std::string_view current) {
  const auto a = semver::parse(offered);
  const auto b = semver::parse(current);
  return a && b && semver::compare(*a, *b) > 0;
}

}  // namespace

std::expected<void, std::string> check_trusted_comment(std::string_view comment, const Update& update,
                                                       std::string_view current_version) {
  const auto version = comment_field(comment, "version");
  if (!version) return std::unexpected(std::string("the signature does not name the version it was made for"));
  // The texts must be identical, not just equal in precedence: "v1.2.0" in the signature does not
  // match "1.2.0" in the manifest.
  if (*version != update.version)
    return std::unexpected(
        fmt::format("the signature was made for version {}, not for version {}", *version, update.version));
  const auto file = comment_field(comment, "file");
  if (!file) return std::unexpected(std::string("the signature does not name the file it was made for"));
  // An address without a file name gives an empty text here, which cannot match because
  // comment_field does not return an empty value.
  if (*file != url_file_name(update.url))
    return std::unexpected(
        fmt::format("the signature was made for the file {}, not for {}", *file, url_file_name(update.url)));
  if (!newer_than(*version, current_version))
    return std::unexpected(fmt::format("version {} is not newer than this version {}", *version, current_version));
  return {};
}

namespace {

// Gives 0 when the header is missing or does not start with a number that fits, because from_chars
// then leaves length as it was. download takes 0 as unknown.
std::uint64_t content_length(const http::Response& response) {
  const auto header = response.header("content-length");
  std::uint64_t length = 0;
  if (header) std::from_chars(header->data(), header->data() + header->size(), length);
  return length;
}

}  // namespace

json::Json to_json(const DownloadEvent& event) {
  json::Json out = json::Json::object();
  switch (event.kind) {
    case EventKind::started:
      out["event"] = "Started";
      out["data"] = json::Json{{"contentLength", event.content_length}};
      break;
    case EventKind::progress:
      out["event"] = "Progress";
      out["data"] = json::Json{{"chunkLength", event.chunk_length}};
      break;
    case EventKind::finished: out["event"] = "Finished"; break;
  }
  return out;
}

std::string manifest_url() { return hosts::service_hosts().updates + "/updates/linux/latest.json"; }

std::expected<std::optional<Update>, std::string> parse_manifest(std::string_view text,
                                                                 std::string_view current_version,
                                                                 bool allow_plain_http) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::unexpected(std::string("the release manifest is not a JSON object"));
  Update update;
  // Fields are read in table order and TRY returns at the first bad one, so a manifest with
  // several faults reports just the earliest.
  for (const auto& [name, member, required] : kManifestFields) {
    auto value = TRY(text_field(*doc, name, required));
    update.*member = std::move(value);
  }
  // newer_than would hide which side failed to parse; parsing both here lets the error say whether
  // the manifest or this build has the bad version.
  const auto offered = semver::parse(update.version);
  if (!offered)
    return std::unexpected(fmt::format("the release manifest's version {} is not a semantic version", update.version));
  const auto current = semver::parse(current_version);
  if (!current)
    return std::unexpected(fmt::format("this build's version {} is not a semantic version", current_version));
  // An empty optional means up to date and is not an error. The address is tested only after this,
  // so a manifest with nothing newer does not fail over its address.
  if (semver::compare(*offered, *current) <= 0) return std::optional<Update>{};
  if (!allowed_url(update.url, allow_plain_http))
    return std::unexpected(std::string("the update's address is not an HTTPS address"));
  return std::optional<Update>{std::move(update)};
}

Updater::Updater(Options options, minisign::PublicKey key) : options_(std::move(options)), key_(key) {}

std::expected<std::unique_ptr<Updater>, std::string> Updater::create(Options options) {
  // The key is parsed before the options are moved from. As the constructor is private, an Updater
  // can exist only with a key that parsed.
  auto key = minisign::parse_public_key(options.public_key);
  if (!key) return std::unexpected(std::string(minisign::to_string(key.error())));
  return std::unique_ptr<Updater>(new Updater(std::move(options), *key));
}

// The pointer in the options is not owned, so a client passed there must outlive the Updater.
http::HttpClient& Updater::client() const { return options_.client ? *options_.client : http::HTTP_CLIENT(); }

std::expected<std::optional<Update>, std::string> Updater::check(std::stop_token stop) const {
  const std::string url = manifest_url();
  if (!allowed_url(url, options_.allow_plain_http))
    return std::unexpected(std::string("Update check failed: the release manifest's address is not an HTTPS address"));
  http::Request request;
  request.url = url;
  request.timeout = kCheckTimeout;
  std::string manifest;
  bool too_large = false;
  // The size is tested before a piece is added, so the text stays within kMaxManifestBytes
  // (1048576) whatever length the server announces. The callback refers to locals of this
  // function, which is sound because send is finished with before they go.
  request.on_body_piece = [&](std::string_view piece) {
    if (manifest.size() + piece.size() > kMaxManifestBytes) {
      too_large = true;
      return false;
    }
    manifest += piece;
    return true;
  };
  auto response = client().send(request, stop);
  // This comes before the look at response, so that an oversized manifest is reported as such and
  // not as whatever send returns for a transfer the callback stopped.
  if (too_large)
    return std::unexpected(
        fmt::format("Update check failed: the release manifest is larger than {} bytes", kMaxManifestBytes));
  if (!response) return std::unexpected(fmt::format("Update check failed: {}", response.error().message));
  // No content: the server has nothing to offer.
  if (response->status == 204) return std::optional<Update>{};
  if (!response->is_success())
    return std::unexpected(fmt::format("Update check failed: the release server answered {}", response->status));
  auto update = parse_manifest(manifest, options_.current_version, options_.allow_plain_http);
  if (!update) return std::unexpected(fmt::format("Update check failed: {}", update.error()));
  return update;
}

// Runs before any network traffic. The caller supplies the Update, which need not come from check,
// so its address and version are tested here too. Both the executable and its folder must be
// writable, as the replacement is a rename within that folder.
std::expected<std::filesystem::path, std::string> Updater::replaceable_executable(const Update& update) const {
  if (!allowed_url(update.url, options_.allow_plain_http))
    return std::unexpected(std::string("Update download failed: the update's address is not an HTTPS address"));
  // Never a downgrade, nor the same version again.
  if (!newer_than(update.version, options_.current_version))
    return std::unexpected(fmt::format("Cannot install the update: version {} is not newer than this version {}",
                                       update.version, options_.current_version));
  // Without a ProcessControl in the options the executable is unknown and the install stops here,
  // though check works without one.
  const auto executable = options_.process ? options_.process->executable() : std::nullopt;
  if (!executable) return std::unexpected(std::string("Cannot install the update: the running executable is unknown"));
  // Checked before the download, so a user who cannot install is told at once.
  if (::access(executable->c_str(), W_OK) != 0 || ::access(executable->parent_path().c_str(), W_OK) != 0)
    return std::unexpected(fmt::format(
        "Cannot install the update: {} cannot be replaced by this user; install the new version the way this one "
        "was installed",
        executable->string()));
  return *executable;
}

// on_event is called without a test for emptiness, so it must hold a callable. The sequence is one
// started, a progress per accepted piece, then finished; a failure on the way leaves out the rest.
std::expected<std::string, std::string> Updater::download(const Update& update,
                                                          const std::function<void(const DownloadEvent&)>& on_event,
                                                          std::stop_token stop) const {
  http::Request head;
  head.method = http::Method::head;
  head.url = update.url;
  head.timeout = kCheckTimeout;
  const auto sized = client().send(head, stop);
  // The HEAD request only supplies a size for the progress display and an early refusal. If it
  // fails or is not answered with success, the total is 0 and the download goes ahead.
  const std::uint64_t total = sized && sized->is_success() ? content_length(*sized) : 0;
  if (total > options_.max_download_bytes)
    return std::unexpected(
        fmt::format("Update download failed: the file is larger than {} bytes", options_.max_download_bytes));
  on_event({EventKind::started, total, 0});

  std::string bytes;
  bool too_large = false;
  http::Request get;
  get.url = update.url;
  get.timeout = kDownloadTimeout;
  get.on_body_piece = [&](std::string_view piece) {
    // The announced size may be missing or wrong, so the limit is applied again to the bytes that
    // arrive. With a limit of 100 and 90 bytes held, a piece of 10 is kept and one of 11 stops the
    // transfer.
    if (bytes.size() + piece.size() > options_.max_download_bytes) {
      too_large = true;
      return false;
    }
    bytes += piece;
    on_event({EventKind::progress, 0, piece.size()});
    return true;
  };
  const auto response = client().send(get, stop);
  if (too_large)
    return std::unexpected(
        fmt::format("Update download failed: the file is larger than {} bytes", options_.max_download_bytes));
  if (!response) return std::unexpected(fmt::format("Update download failed: {}", response.error().message));
  if (!response->is_success())
    return std::unexpected(fmt::format("Update download failed: the server answered {}", response->status));
  // Finished means the bytes have arrived; the signature check and the install are still to come
  // and can still fail.
  on_event({EventKind::finished, 0, 0});
  return bytes;
}

std::expected<void, std::string> Updater::verify(const Update& update, std::string_view bytes) const {
  // On success this yields the signature's comment. It is read only after the signature holds,
  // since until then its text proves nothing about the release.
  const auto verified = minisign::verify(key_, bytes, update.signature);
  if (!verified) {
    log::line("updater", "refused version {}: {}", update.version, minisign::to_string(verified.error()));
    return std::unexpected(
        fmt::format("The update's signature does not verify: {}", minisign::to_string(verified.error())));
  }
  // The signature is genuine; its trusted comment says which release it belongs to, so an older
  // signed build cannot be passed off under a newer manifest.
  if (auto matches = check_trusted_comment(*verified, update, options_.current_version); !matches) {
    log::line("updater", "refused version {}: {}", update.version, matches.error());
    return std::unexpected(fmt::format("The update does not match its release: {}", matches.error()));
  }
  return {};
}

std::expected<void, std::string> Updater::download_and_install(
    const Update& update, const std::function<void(const DownloadEvent&)>& on_event, std::stop_token stop) const {
  // The steps go from cheap to costly, and TRY leaves at the first error. The path found here is
  // the one written to at the end.
  const auto executable = TRY(replaceable_executable(update));
  // The bytes stay in memory, so what verify checks is exactly what write_atomic stores, with no
  // file in between that could change.
  const auto bytes = TRY(download(update, on_event, stop));
  TRY(verify(update, bytes));
  // The new file takes the old one's permission bits and replaces it in one rename.
  if (auto written = files::write_atomic(executable, bytes, "update.tmp"); !written)
    return std::unexpected(fmt::format("Cannot install the update: {}", written.error().message()));
  // The running process keeps the old file it was started from; the new version runs from the next
  // start.
  log::line("updater", "installed version {} over {}", update.version, executable.string());
  return {};
}

}  // namespace parlix::updater
