#pragma once
// The self-updater. The release manifest {version, date, body, url, signature} lives at the
// update base URL + "/updates/linux/latest.json"; a newer version (semantic-version precedence:
// never a downgrade, a pre-release below its release) is offered, downloaded with progress
// reports, checked against the detached minisign signature with the build's public key and
// against the release its trusted comment names (no replay of an older signed build), and
// installed by an atomic rename over the running executable when this user may write it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/system/minisign.h"
#include "base/http_client.h"
#include "base/json.h"
#include "platform/process_control.h"

namespace parlix::updater {

struct Update {
  std::string version;
  std::string date;
  std::string body;
  std::string url;        // the new executable
  std::string signature;  // Base64 of its minisign signature file
};

enum class EventKind { started, progress, finished };

// One progress report of a download: the total length at the start (0 when not known), the
// length of each piece as it arrives, then the end.
struct DownloadEvent {
  EventKind kind = EventKind::started;
  std::uint64_t content_length = 0;
  std::uint64_t chunk_length = 0;
};

// {"event":"Started","data":{"contentLength":N}}, {"event":"Progress","data":{"chunkLength":N}},
// {"event":"Finished"}: the page's form.
json::Json to_json(const DownloadEvent& event);

struct Options {
  std::string current_version = PARLIX_VERSION;
  // Base64 of the minisign public-key file; tests pass their own.
  std::string public_key = PARLIX_UPDATE_PUBKEY;
  // Plain http, for tests against a fake server on 127.0.0.1 only.
  bool allow_plain_http = false;
  // The shared client when null.
  http::HttpClient* client = nullptr;
  // Where the running executable is.
  std::shared_ptr<platform::ProcessControl> process;
  std::uint64_t max_download_bytes = std::uint64_t{512} << 20;
};

// The release manifest's address for this build (or the test override of the hosts).
std::string manifest_url();

// The update a manifest offers over `current_version`, none when it offers nothing newer.
std::expected<std::optional<Update>, std::string> parse_manifest(std::string_view text,
                                                                 std::string_view current_version,
                                                                 bool allow_plain_http = false);

// The signature's trusted comment names the release it was made for, as fields separated by
// blanks or tabs: "timestamp:<t> file:<name> version:<v>". `version` must be the manifest's
// version and newer than `current_version`; `file` the last segment of the update's address.
// Errors are short reasons.
std::expected<void, std::string> check_trusted_comment(std::string_view comment, const Update& update,
                                                       std::string_view current_version);

class Updater {
 public:
  // Fails when the public key is not a minisign key.
  static std::expected<std::unique_ptr<Updater>, std::string> create(Options options);

  // Asks the release server. Errors are the texts the page shows.
  std::expected<std::optional<Update>, std::string> check(std::stop_token stop = {}) const;

  // Downloads, verifies and installs `update`; on_event gets the reports on the calling thread.
  // Nothing is written unless the signature verifies.
  std::expected<void, std::string> download_and_install(const Update& update,
                                                        const std::function<void(const DownloadEvent&)>& on_event,
                                                        std::stop_token stop = {}) const;

 private:
  Updater(Options options, minisign::PublicKey key);
  http::HttpClient& client() const;
  // The steps of download_and_install: the executable the update may replace, the file's bytes
  // within the size limit, and the signature's and its release's check.
  std::expected<std::filesystem::path, std::string> replaceable_executable(const Update& update) const;
  std::expected<std::string, std::string> download(const Update& update,
                                                   const std::function<void(const DownloadEvent&)>& on_event,
                                                   std::stop_token stop) const;
  std::expected<void, std::string> verify(const Update& update, std::string_view bytes) const;

  Options options_;
  minisign::PublicKey key_;
};

}  // namespace parlix::updater
