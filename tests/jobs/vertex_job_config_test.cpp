/*
 * Checks how an upgrade job's Vertex configuration is chosen from the saved settings and the
 * credential store. Each test writes settings into a temporary home, asks for a config and looks
 * at the project, region, model and relay fields, or at the error. The fixture and its settings
 * file share one store, so a token added or a read failure set halfway through a test shows in the
 * next build.
 */
#include "jobs/vertex_job_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "platform/fake/memory_credential_store.h"
#include "support/scoped_hosts.h"
#include "support/temp_home.h"

namespace parlix::upgrades {
namespace {

class VertexJobConfigTest : public testing::TempHome {
 protected:
  // The settings file inside the test's own folder, which exists only once SetUp has run.
  void SetUp() override {
    TempHome::SetUp();
    file.emplace(config_dir(), store);
  }
  void save(bool relay, std::string project) {
    settings::Settings s;
    s.use_relay = relay;
    s.vertex_project_id = std::move(project);
    // A fatal assertion ends only this helper; the calling test goes on, marked as failed.
    ASSERT_TRUE(file->save_settings(s));
  }
  std::shared_ptr<platform::fake::MemoryCredentialStore> store =
      std::make_shared<platform::fake::MemoryCredentialStore>();
  std::optional<settings::SettingsFile> file;
  testing::ScopedHosts hosts{"http://127.0.0.1:9"};
};

// A relay switched on without its token (accepted before one could be stored) counts as off:
// the user's own project serves, never an error about the relay.
TEST_F(VertexJobConfigTest, RelayServesOnlyWithItsTokenElseTheOwnProject) {
  save(true, "my-project-1");
  auto own = build_upgrade_vertex_config(*file, "gemini-2.5-pro", "europe-west4");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->project_id, "my-project-1");
  EXPECT_FALSE(own->relay_token || own->relay_base_url);

  store->put("api_key_aig_token", "gw-token");
  auto relay = build_upgrade_vertex_config(*file, "gemini-2.5-pro", "europe-west4");
  ASSERT_TRUE(relay) << relay.error();
  EXPECT_EQ(relay->project_id, "ondrel-prod");
  EXPECT_EQ(relay->region, "europe-west4");
  EXPECT_EQ(relay->model, "gemini-2.5-pro");
  EXPECT_EQ(relay->relay_token, "gw-token");
  EXPECT_EQ(relay->relay_base_url, relay_vertex_base_url());
  EXPECT_TRUE(relay_vertex_base_url().ends_with("/ondrel/google-vertex-ai")) << relay_vertex_base_url();
  EXPECT_TRUE(relay_vertex_base_url().starts_with("http://127.0.0.1:9/v1/")) << relay_vertex_base_url();

  // The token is still stored but can no longer be read, which counts the same as having none.
  store->fail(platform::fake::MemoryCredentialStore::Op::read);
  auto unreadable = build_upgrade_vertex_config(*file, "m", "global");
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_EQ(unreadable->project_id, "my-project-1");

  // The read failure still holds, or the relay would serve. With no project either, nothing is
  // left to use.
  save(true, "");
  auto neither = build_upgrade_vertex_config(*file, "m", "global");
  ASSERT_FALSE(neither);
  EXPECT_TRUE(neither.error().starts_with("BYOK Vertex mode requires your own Google Cloud project."))
      << neither.error();
}

// Blanks around a project id are kept, yet an id of blanks alone counts as no project.
TEST_F(VertexJobConfigTest, DirectModeUsesTheProjectAsStored) {
  save(false, "  my-project-1 ");
  auto direct = build_upgrade_vertex_config(*file, "gemini-2.5-pro", "global");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->project_id, "  my-project-1 ");
  EXPECT_FALSE(direct->relay_token || direct->relay_base_url);

  save(false, " \t ");
  auto blank = vertex_config_builder(std::make_shared<settings::SettingsFile>(*file))("m", "global");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().starts_with("BYOK Vertex mode requires your own Google Cloud project.")) << blank.error();
}

TEST_F(VertexJobConfigTest, UnreadableSettingsGiveTheirError) {
  // The stream is a temporary, so the text is flushed and the file closed before the next
  // statement reads it.
  std::ofstream(file->settings_path()) << "{broken";
  auto r = build_upgrade_vertex_config(*file, "m", "global");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace parlix::upgrades
