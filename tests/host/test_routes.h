#pragma once
// The test host's routes for the tests, below its token (all answer JSON; a malformed request
// gets 400 with what was expected):
//   GET  test/tray           the tray item's title, tooltip and menu (HostTray::state)
//   POST test/tray/press     {"id": item}: chooses that menu item as a click would
//   POST test/chooser        {"path": text or null}: what the file and folder choosers answer next
//   POST test/microphone     {"fast_forward_seconds": n}: the fake microphone delivers n more
//                            seconds at once (a stream opened later, at its start)
#include <string>

#include "host_tray.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_file_chooser.h"

namespace httplib {
class Server;
}

namespace parlix::test_host {

struct TestControls {
  HostTray& tray;
  platform::fake::FakeFileChooser& chooser;
  platform::fake::FakeAudioInput& microphone;
};

// `controls` must outlive the server's handlers.
void add_test_routes(httplib::Server& server, const std::string& prefix, TestControls& controls);

}  // namespace parlix::test_host
