// The updater against a fake release server on 127.0.0.1, with keys and signatures made by the
// minisign tool.
#include "app/system/updater.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "app/bridge/updater_operations.h"
#include "platform/fake/fake_process_control.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"
#include "support/temp_home.h"

namespace parlix::updater {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

// GLib allocates the encoded text, so it is copied into a string and released with g_free() before
// returning.
std::string base64(std::string_view bytes) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(b);
  g_free(b);
  return out;
}

// Each test gets its own home, server, key pair and executable. The usual path is sign(), then
// serve() to publish a manifest with that signature, then updater() for a client that checks and
// installs. The files that sign() and the install work on lie below root().
class UpdaterTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Skipping here leaves SetUp() early and keeps the test body from running, so no test goes on
    // without keys.
    if (std::system("command -v minisign >/dev/null") != 0) GTEST_SKIP() << "minisign is not installed";
    // The key pair has to exist before sign() or updater() is called, as both read its files from
    // root().
    make_key("release");
    executable = write_file("app/bin/parlix", "old build");
    ::chmod(executable.c_str(), 0755);
    // The install replaces the file this fake reports as the running program, so the test binary
    // itself is never the target.
    process->set_executable(executable);
    // The same bytes that serve() hands out by default, so a signature over this file fits the
    // download.
    write_file("new-build", kNewBuild);
  }

  // A fatal assertion leaves only this function: the test is marked as failed, but its caller
  // carries on.
  void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

  // -W makes a key without a password, so that neither this command nor a later signing stops to
  // ask for one; -f overwrites a pair of the same name.
  void make_key(const std::string& name) {
    run(fmt::format("cd '{}' && minisign -G -W -f -p {}.pub -s {}.key >/dev/null", root().string(), name, name));
  }

  // Encodes the whole .pub file, comment line included, not just the key line in it.
  std::string public_key(const std::string& name) { return base64(read_file(root() / (name + ".pub"))); }

  // The Base64 of the signature file of `file` below root(), as a manifest carries it.
  std::string sign(const std::string& file, const std::string& key = "release", bool legacy = false,
                   const std::string& trusted = "timestamp:1 file:parlix version:1.0.7") {
    // -l selects the legacy format, and -t sets the trusted comment, which is covered by a
    // signature of its own. The result goes to `file`.minisig, so signing the same file again
    // overwrites the earlier signature. The comment stands in single quotes and must not contain
    // one.
    run(fmt::format("cd '{}' && minisign -S {} -s {}.key -m {} -x {}.minisig -t '{}' >/dev/null", root().string(),
                    legacy ? "-l" : "", key, file, file, trusted));
    return base64(read_file(root() / (file + ".minisig")));
  }

  // Each call builds a fresh updater that takes itself for version 1.0.6, the version that the
  // manifests in these tests are measured against. The fixture keeps ownership of the HTTP client
  // and lends it as a raw pointer, so the updater must not be used after the fixture is gone.
  std::unique_ptr<Updater> updater(std::string key_name = "release") {
    Options o;
    o.current_version = "1.0.6";
    o.public_key = public_key(key_name);
    // The fake server speaks plain HTTP. Without this option the check fails before it has a
    // manifest.
    o.allow_plain_http = true;
    o.process = process;
    o.client = client.get();
    auto u = Updater::create(std::move(o));
    EXPECT_TRUE(u) << u.error();
    return std::move(*u);
  }

  // Publishes one release: the manifest, and the file its url points to. The signature is passed
  // in separately from the bytes, so a test can pair a signature with content it was not made for.
  // Tests call this repeatedly and count on the latest answers being the ones served.
  void serve(const std::string& version, const std::string& signature, std::string_view bytes = kNewBuild) {
    json::Json manifest = {{"version", version},
                           {"date", "2026-12-01T10:00:00Z"},
                           {"body", "Fixes"},
                           {"url", server.base_url() + "/files/parlix"},
                           {"signature", signature}};
    server.on("GET", "/updates/linux/latest.json", Reply::json(manifest.dump()));
    server.on("HEAD", "/files/parlix", Reply::text(std::string(bytes)));
    server.on("GET", "/files/parlix", Reply::text(std::string(bytes)));
  }

  // Offered `version` with `signature` over `served`, the install fails with `error` and leaves
  // the executable as it was, with no temporary file beside it.
  void expect_install_refused(const std::string& version, const std::string& signature, std::string_view served,
                              const std::string& error) {
    serve(version, signature, served);
    const auto u = updater();
    const auto found = u->check();
    // There are two layers: the outer one says that the check succeeded, the inner one that it
    // found an update. The refusal under test must come from the install, so both have to hold.
    ASSERT_TRUE(found && *found);
    const auto installed = u->download_and_install(**found, [](const DownloadEvent&) {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), error);
    EXPECT_EQ(read_file(executable), "old build");
    // The temporary file is looked for in the executable's own folder, where the executable must
    // be the only entry left.
    for (const auto& entry : fs::directory_iterator(executable.parent_path()))
      EXPECT_EQ(entry.path().filename(), "parlix") << "no temporary file is left";
  }

  static constexpr std::string_view kNewBuild = "new build: ELF bytes stand-in\n";
  testing::FakeHttpServer server;
  // Built from the server's address, so the server has to be declared first. Members are destroyed
  // in reverse order, which also keeps the server alive until the hosts are restored.
  testing::ScopedHosts hosts{server.base_url()};
  // Its own pool, closed before the server stops, which would otherwise wait out kept-alive
  // connections.
  std::unique_ptr<http::HttpClient> client = std::move(http::one_shot_client().value());
  // Shared with the updaters made from this fixture, so a later set_executable() also reaches one
  // that already exists.
  std::shared_ptr<platform::fake::FakeProcessControl> process = std::make_shared<platform::fake::FakeProcessControl>();
  fs::path executable;
};

TEST_F(UpdaterTest, InstallsASignedNewerBuildOverTheExecutable) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // Puts the old content back for the second pass, which would otherwise find the new build from
    // the first pass and prove nothing.
    write_file("app/bin/parlix", "old build");
    serve("1.0.7", sign("new-build", "release", legacy));
    const auto u = updater();
    const auto found = u->check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "1.0.7");
    EXPECT_EQ((*found)->body, "Fixes");

    std::vector<DownloadEvent> events;
    const auto installed = u->download_and_install(**found, [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(executable), kNewBuild);
    // SetUp() gave the executable mode 0755. The mask drops the file type bits and leaves the
    // permissions to compare.
    struct stat st {};
    ASSERT_EQ(::stat(executable.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the new build keeps the executable's mode";

    // One started, at least one progress and one finished event. How many progress events there
    // are depends on how the download is split up, so only their sum is checked.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, EventKind::started);
    EXPECT_EQ(events.front().content_length, kNewBuild.size());
    EXPECT_EQ(events.back().kind, EventKind::finished);
    std::uint64_t received = 0;
    // Skips the first and the last event. With three events only index 1 is visited; writing i + 1
    // on the left avoids subtracting from an unsigned size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, EventKind::progress);
      received += events[i].chunk_length;
    }
    EXPECT_EQ(received, kNewBuild.size());
  }
  // The kind decides which number is written: the content length for started, the chunk length for
  // progress, and no data at all for finished.
  EXPECT_EQ(json::dump(to_json({EventKind::started, 7, 0})), R"({"event":"Started","data":{"contentLength":7}})");
  EXPECT_EQ(json::dump(to_json({EventKind::progress, 0, 3})), R"({"event":"Progress","data":{"chunkLength":3}})");
  EXPECT_EQ(json::dump(to_json({EventKind::finished, 0, 0})), R"({"event":"Finished"})");
}

TEST_F(UpdaterTest, RefusesWhatDoesNotVerifyAndLeavesTheExecutable) {
  // A second valid key pair. updater() is given the release key, so what this one signs is well
  // formed but made by the wrong key.
  make_key("stranger");
  const std::string good = sign("new-build");
  // The trusted comment line edited after signing.
  std::string sig_file = read_file(root() / "new-build.minisig");
  const auto at = sig_file.find("timestamp:1");
  ASSERT_NE(at, std::string::npos);
  // Both texts have 11 characters, so only one digit changes. The signature over the file still
  // fits, and just the one covering the comment breaks.
  sig_file.replace(at, 11, "timestamp:2");
  const std::string altered_comment = base64(sig_file);
  // This overwrites new-build.minisig, so the release signature had to be read for editing before
  // this point.
  const std::string by_stranger = sign("new-build", "stranger");

  struct Case {
    const char* name;
    std::string signature;
    std::string served;
    const char* error;
  };
  const Case cases[] = {
      {"tampered file", good, std::string(kNewBuild) + "!", "the file does not match its signature"},
      {"wrong key", by_stranger, std::string(kNewBuild), "the signature was made with another key"},
      {"altered trusted comment", altered_comment, std::string(kNewBuild),
       "the trusted comment does not match its signature"},
      {"no signature file", base64("not a signature"), std::string(kNewBuild),
       "the signature is not a minisign signature"},
  };
  // The manifest offers 1.0.7 each time, which is newer than 1.0.6, so the check passes and the
  // refusal comes from verifying the download.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_install_refused("1.0.7", c.signature, c.served,
                           std::string("The update's signature does not verify: ") + c.error);
  }
}

TEST_F(UpdaterTest, RefusesASignatureMadeForAnotherRelease) {
  // Genuine signatures, made with the release key, whose trusted comments name another release.
  write_file("old-build", "old signed build 1.0.5\n");
  // `file` is both signed and served, and `trusted` is the comment signed along with it.
  struct Case {
    const char* name;
    const char* file;
    const char* trusted;
    const char* error;
  };
  // The version has to match as a whole: 1.0.70 begins with 1.0.7 and is still refused. The same
  // goes for the file name, where parlix-helper begins with parlix.
  const Case cases[] = {
      {"an older signed build under a newer manifest", "old-build", "timestamp:1 file:parlix version:1.0.5",
       "the signature was made for version 1.0.5, not for version 1.0.7"},
      {"no version named", "new-build", "timestamp:1 file:parlix",
       "the signature does not name the version it was made for"},
      {"a version that only starts alike", "new-build", "timestamp:1 file:parlix version:1.0.70",
       "the signature was made for version 1.0.70, not for version 1.0.7"},
      {"another file", "new-build", "timestamp:1 file:parlix-helper version:1.0.7",
       "the signature was made for the file parlix-helper, not for parlix"},
      {"no file named", "new-build", "timestamp:1 version:1.0.7",
       "the signature does not name the file it was made for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Serves exactly the bytes that were signed, so the signature verifies and only the release
    // named in its comment can be the reason to refuse.
    expect_install_refused("1.0.7", sign(c.file, "release", false, c.trusted), read_file(root() / c.file),
                           std::string("The update does not match its release: ") + c.error);
  }
}

TEST_F(UpdaterTest, NeverInstallsTheSameOrAnOlderVersion) {
  // A replayed release: properly signed for what it claims, but not newer than this build.
  for (const char* version : {"1.0.6", "1.0.5", "1.0.6-rc.1"}) {
    SCOPED_TRACE(version);
    const std::string trusted = fmt::format("timestamp:1 file:parlix version:{}", version);
    serve(version, sign("new-build", "release", false, trusted));
    const auto u = updater();
    const auto found = u->check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(*found) << "nothing is offered";
    // Built by hand, since the check offers nothing here. It shows that the install compares
    // versions itself and does not rely on a check having done so.
    const Update replayed{version, "", "", server.base_url() + "/files/parlix",
                          sign("new-build", "release", false, trusted)};
    const auto installed = u->download_and_install(replayed, [](const DownloadEvent&) {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              fmt::format("Cannot install the update: version {} is not newer than this version 1.0.6", version));
    EXPECT_EQ(read_file(executable), "old build");
    // The version is refused before any request for the file. The server lives through the whole
    // loop, so this covers the earlier cases as well.
    EXPECT_TRUE(server.requests_to("/files/parlix").empty()) << "nothing is downloaded";
  }
}

// Calls the comment check directly, so it needs no server, keys or minisign and also runs where
// the fixture's tests are skipped.
TEST(TrustedComment, NamesTheReleaseInFieldsSeparatedByBlanksOrTabs) {
  // The expected file name is the last part of the url's path without its query: parlix, not
  // parlix?sig=1.
  const Update update{"1.2.0", "", "", "https://dl.example.invalid/linux/parlix?sig=1", ""};
  struct Case {
    const char* comment;
    const char* current;
    const char* error;  // null: accepted
  };
  // Fields may come in either order, and an unknown one such as `hashed` is passed over. An empty
  // `version:` counts as none, and `versions:` is a different field.
  const Case cases[] = {
      {"timestamp:1734400000\tfile:parlix\tversion:1.2.0\thashed", "1.0.6", nullptr},
      {"version:1.2.0 file:parlix", "1.1.9", nullptr},
      {"version:1.2.0 file:parlix", "1.2.0", "version 1.2.0 is not newer than this version 1.2.0"},
      {"version:1.2.0 file:parlix", "1.3.0", "version 1.2.0 is not newer than this version 1.3.0"},
      {"version: file:parlix", "1.0.6", "the signature does not name the version it was made for"},
      {"versions:1.2.0 file:parlix", "1.0.6", "the signature does not name the version it was made for"},
      {"version:1.2.0 file:parlix?sig=1", "1.0.6", "the signature was made for the file parlix?sig=1, not for parlix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    const auto checked = check_trusted_comment(c.comment, update, c.current);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

TEST_F(UpdaterTest, ReadsTheManifestUpToASizeCap) {
  // Has neither date nor body, and the update is offered all the same.
  const json::Json manifest = {
      {"version", "1.0.7"}, {"url", server.base_url() + "/files/parlix"}, {"signature", sign("new-build")}};
  const std::string text = manifest.dump();
  constexpr std::size_t kCap = 1 << 20;
  // Trailing blanks keep the JSON valid while bringing the reply to exactly 1048576 bytes, the
  // largest size accepted. The second reply below is one blank longer and is refused.
  server.on("GET", "/updates/linux/latest.json", Reply::json(text + std::string(kCap - text.size(), ' ')));
  const auto at_cap = updater()->check();
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_TRUE(*at_cap);

  server.on("GET", "/updates/linux/latest.json", Reply::json(text + std::string(kCap - text.size() + 1, ' ')));
  const auto over = updater()->check();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Update check failed: the release manifest is larger than 1048576 bytes");
}

TEST_F(UpdaterTest, OffersOnlyANewerVersion) {
  // The trusted comment names 1.0.7, yet 1.1.0 is offered with this signature too: the check
  // compares versions only, and the signature matters at the install.
  const std::string signature = sign("new-build");
  struct Case {
    const char* version;
    bool offered;
  };
  for (const auto& c : {Case{"1.0.5", false}, Case{"1.0.6", false}, Case{"1.0.6-rc.1", false}, Case{"1.0.7-rc.1", true},
                        Case{"1.1.0", true}, Case{"0.9.9", false}}) {
    SCOPED_TRACE(c.version);
    serve(c.version, signature);
    const auto found = updater()->check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->has_value(), c.offered);
  }
}

TEST_F(UpdaterTest, ReportsABrokenManifestOrServer) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  const Case cases[] = {
      {"not JSON", Reply::text("<html>gateway</html>"),
       "Update check failed: the release manifest is not a JSON object"},
      {"no version", Reply::json(R"({"url":"http://127.0.0.1/x","signature":"x"})"),
       "Update check failed: the release manifest has no `version`"},
      {"not a version", Reply::json(R"({"version":"latest","url":"http://127.0.0.1/x","signature":"x"})"),
       "Update check failed: the release manifest's version latest is not a semantic version"},
      {"server error", Reply::text("busy", 503), "Update check failed: the release server answered 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/updates/linux/latest.json", c.reply);
    const auto found = updater()->check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), c.error);
  }
  // Status 204 means that there is no release to offer. That is a successful check with an empty
  // result, unlike the 503 above.
  server.on("GET", "/updates/linux/latest.json", Reply::text("", 204));
  const auto none = updater()->check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(UpdaterTest, RefusesPlainHttpOutsideTestsAndAnExecutableItCannotReplace) {
  serve("1.0.7", sign("new-build"));
  // Like the options in updater(), but plain HTTP stays off. Creating the updater still succeeds,
  // because the address is judged when a check runs.
  Options o;
  o.current_version = "1.0.6";
  o.public_key = public_key("release");
  o.process = process;
  o.client = client.get();
  const auto strict = Updater::create(o);
  ASSERT_TRUE(strict);
  const auto found = (*strict)->check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Update check failed: the release manifest's address is not an HTTPS address");

  const auto offered = updater()->check();
  ASSERT_TRUE(offered && *offered);
  // /dev/null is not a folder, so no file can be created below it, whatever rights the test runs
  // with. The offer was fetched beforehand, which leaves the install as the only step affected.
  process->set_executable(fs::path("/dev/null/parlix"));
  const auto installed = updater()->download_and_install(**offered, [](const DownloadEvent&) {});
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("Cannot install the update: /dev/null/parlix cannot be replaced"))
      << installed.error();
  EXPECT_TRUE(server.requests_to("/files/parlix").empty()) << "nothing is downloaded that cannot be installed";

  Options bad_key;
  bad_key.public_key = "not a key";
  // The key is read when the updater is created, so a malformed one fails there and not at the
  // first install.
  EXPECT_FALSE(Updater::create(bad_key));
}

TEST_F(UpdaterTest, ShellOperationsCheckInstallWithProgressAndRestart) {
  serve("1.0.7", sign("new-build"));
  TaskPool pool(2);
  int restarts = 0;
  std::vector<json::Json> progress;
  // Progress may be reported from a pool thread, so the list is locked both where it grows and
  // where it is read.
  std::mutex progress_mutex;
  shell::Operations ops;
  ShellOperationDeps deps;
  deps.updater = updater();
  deps.restart = std::make_shared<restart::Restart>([&] { ++restarts; });
  deps.pool = &pool;
  deps.emit_progress = [&](const json::Json& p) {
    std::lock_guard lock(progress_mutex);
    progress.push_back(p);
  };
  add_shell_operations(ops, std::move(deps));
  // Turns an operation that answers through a callback into a plain call, so that the steps below
  // run strictly one after another.
  const auto call = [&](const char* name) {
    std::promise<shell::Result> answer;
    auto future = answer.get_future();
    ops.call(name, json::Json::object(), [&](shell::Result r) { answer.set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  };

  // The install takes no update as an argument. It works on the one that the last check found, so
  // without a check it has to fail.
  const auto early = call("updater.download_and_install");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "No update to install: check for updates first");

  const auto found = call("updater.check");
  ASSERT_TRUE(found) << found.error();
  // The caller sees what it can show to the user; the url and the signature are left out of the
  // answer.
  EXPECT_EQ(json::dump(*found), R"({"version":"1.0.7","date":"2026-12-01T10:00:00Z","body":"Fixes"})");
  const auto installed = call("updater.download_and_install");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(executable), kNewBuild);
  {
    std::lock_guard lock(progress_mutex);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front()["event"], "Started");
    EXPECT_EQ(progress.back()["event"], "Finished");
  }

  // Both requests are answered with success, but the restart callback runs for the first one only.
  EXPECT_TRUE(call("process.restart"));
  EXPECT_TRUE(call("process.restart"));
  EXPECT_EQ(restarts, 1) << "a second request changes nothing";
}

}  // namespace
}  // namespace parlix::updater
