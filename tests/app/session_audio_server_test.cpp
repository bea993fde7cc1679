// The session-audio server over real HTTP on 127.0.0.1.
#include "app/session_audio_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "support/temp_home.h"

namespace parlix::session_audio {
namespace {

namespace fs = std::filesystem;

// Each test gets its own server and client over a temporary folder tree. The server is given a
// callback that reads storage_, not a copy of the path, so a test can move the storage folder
// while the server runs. Requests go through client_, or through RawSocket where a test needs
// control over the exact bytes or wants to leave a request unfinished.
class SessionAudioServer : public parlix::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    storage_ = root() / "store";
    // 251 is prime, so the pattern repeats only every 251 bytes and neighbours always differ: 0,
    // 7, 14 and so on. A range served one byte off therefore fails the body comparison.
    for (int i = 0; i < 300'000; ++i) audio_.push_back(static_cast<char>(i * 7 % 251));
    file_ = write_file("store/2024-01-01_10-00-00_Gesprek.mp3", audio_);
    write_file("store/empty.wav", "");
    // Lies beside the store folder, not in it. Its text is what the refusal test searches for in
    // the answers.
    write_file("outside.mp3", "secret");
    auto server = Server::create([this] { return storage_; }, "parlix://localhost");
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // Cuts the origin off the base URL, which leaves the token part, and appends the absolute file
  // path in percent-encoded form. The client already knows host and port, so it needs just this
  // path.
  std::string url_path(const fs::path& file) const {
    const std::string base = server_->base_url();
    return base.substr(server_->origin().size()) + text::percent_encode(file.string());
  }

  // Read by the server's callback. Members are destroyed in reverse order, so the client and the
  // server are gone before this path is.
  fs::path storage_;
  std::string audio_;
  fs::path file_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(SessionAudioServer, AddressesAreLoopbackWithAPerRunToken) {
  EXPECT_EQ(server_->origin(), "http://127.0.0.1:" + std::to_string(server_->port()));
  const std::string base = server_->base_url();
  ASSERT_TRUE(base.starts_with(server_->origin() + "/"));
  // 34 characters are a slash, a token of 32 and a closing slash, the same shape as the made-up
  // token in RefusesWhatItMustNotServe.
  EXPECT_EQ(base.size(), server_->origin().size() + 34);
  auto other = Server::create([this] { return storage_; }, "parlix://localhost");
  ASSERT_TRUE(other);
  // The origins are cut off first: two servers differ in their port anyway, and the comparison has
  // to show that the tokens differ.
  EXPECT_NE((*other)->base_url().substr((*other)->origin().size()), base.substr(server_->origin().size()));
}

TEST_F(SessionAudioServer, ServesWholeFilesAndByteRanges) {
  auto whole = client_->Get(url_path(file_));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, audio_);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/mpeg");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->get_header_value("Access-Control-Allow-Origin"), "parlix://localhost");

  // Both ends are inclusive offsets, as in the Content-Range header.
  struct Case {
    std::string range;
    std::size_t start, end;
  };
  // With 300,000 bytes the last offset is 299,999. The suffix form -500 starts at 300,000 - 500 =
  // 299,500, and an end past the file is cut back to the last byte.
  const Case cases[] = {{"bytes=0-", 0, 299'999},
                        {"bytes=-500", 299'500, 299'999},
                        {"bytes=100000-200000", 100'000, 200'000},
                        {"bytes=299990-999999", 299'990, 299'999}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto part = client_->Get(url_path(file_), {{"Range", c.range}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->get_header_value("Content-Range"), fmt::format("bytes {}-{}/300000", c.start, c.end));
    // Inclusive ends need the + 1: 100000-200000 is 100,001 bytes.
    EXPECT_EQ(part->body, audio_.substr(c.start, c.end - c.start + 1));
  }

  // The start lies past the last byte, so nothing can be served; the 416 answer still tells the
  // real size.
  auto past = client_->Get(url_path(file_), {{"Range", "bytes=400000-"}});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416);
  EXPECT_EQ(past->get_header_value("Content-Range"), "bytes */300000");

  auto head = client_->Head(url_path(file_));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "300000");
  EXPECT_TRUE(head->body.empty());

  // An empty file has no byte 0, so this range cannot be met. The expected answer is still a plain
  // 200 with length 0, not a 416.
  auto empty = client_->Get(url_path(storage_ / "empty.wav"), {{"Range", "bytes=0-"}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->get_header_value("Content-Length"), "0");
}

TEST_F(SessionAudioServer, RefusesWhatItMustNotServe) {
  struct Case {
    std::string name;
    std::string path;
    int status;
  };
  const std::string token_path = url_path(file_);
  const std::string encoded_file = text::percent_encode(file_.string());
  // The link's own name is inside the storage folder and only its target is outside, so a check on
  // the path text alone would let it through.
  fs::create_symlink(root() / "outside.mp3", storage_ / "link.mp3");
  // Under the right token a path that may not be served gets 403, and a missing file gets the
  // same. Without the right token the answer is 404, even though the file named is one the server
  // would otherwise serve.
  const Case cases[] = {
      {"climbs out", url_path(storage_ / "../outside.mp3"), 403},
      {"outside", url_path(root() / "outside.mp3"), 403},
      {"link out", url_path(storage_ / "link.mp3"), 403},
      {"missing", url_path(storage_ / "gone.mp3"), 403},
      {"wrong token", "/0123456789abcdef0123456789abcdef/" + encoded_file, 404},
      {"no token", "/" + encoded_file, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client_->Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body.find("secret"), std::string::npos);
  }

  // Token and file are both valid here, so the method alone causes the refusal.
  auto post = client_->Post(token_path, "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);

  // The same path is answered with 200 under the client's own Host header, so this header alone
  // makes the difference.
  auto rebound = client_->Get(token_path, {{"Host", "evil.example:80"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403) << "a foreign Host (DNS rebinding) is refused";
}

// A raw client socket on the server's port.
struct RawSocket {
  int fd = -1;
  // A failed connect leaves fd at -1, which tests can check and which the destructor skips. The
  // object owns its descriptor and must not be copied, or it would be closed twice.
  explicit RawSocket(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawSocket() {
    if (fd >= 0) ::close(fd);
  }
  // MSG_NOSIGNAL turns a write to a closed connection into a false result, where SIGPIPE would end
  // the whole test program. A partial write counts as failure too.
  bool send_all(std::string_view bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes, waiting at most `limit` between reads.
  std::string read_to_close(std::chrono::seconds limit) const {
    // The timeout applies to each recv, so the whole read can take longer than the limit when data
    // keeps trickling in.
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[65536];
    // Ends on 0, the server's close, and on -1, an error or the timeout. Whatever arrived until
    // then is returned.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST_F(SessionAudioServer, IdleAndSlowClientsDoNotKeepARequestWaiting) {
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawSocket>(server_->port()));
    ASSERT_GE(idle.back()->fd, 0);
  }
  // Half of them start a request and never finish it; one asks for the file and never reads.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(idle[i]->send_all("GET / HTTP/1.1\r\nHost: 127"));
  RawSocket slow(server_->port());
  // A small receive buffer keeps most of the 300,000-byte answer from fitting on this side, so the
  // server is left with data it cannot hand over.
  int small = 1024;
  ::setsockopt(slow.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(
      slow.send_all(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", url_path(file_), server_->port())));

  // Far less than the several seconds the idle sockets once cost.
  client_->set_connection_timeout(2);
  // A server held up by the other sockets then shows as a failed request after two seconds instead
  // of a long wait.
  client_->set_read_timeout(2);
  const auto start = std::chrono::steady_clock::now();
  auto part = client_->Get(url_path(file_), {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(part) << "no answer while idle clients were connected";
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, audio_.substr(100, 100));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(SessionAudioServer, ConnectionsBeyondTheCapDisplaceTheOldestIdleOne) {
  std::vector<std::unique_ptr<RawSocket>> idle;
  // None of these sends a byte. The first one opened is the oldest, which is why the last check
  // looks at idle.front().
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawSocket>(server_->port()));
  client_->set_read_timeout(2);
  auto whole = client_->Get(url_path(file_));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // The first idle sockets were let go to make room.
  EXPECT_EQ(idle.front()->read_to_close(std::chrono::seconds(2)), "");
}

TEST_F(SessionAudioServer, InvalidRangesGetTheWholeFileAndAbsurdOnesAClearRefusal) {
  // A malformed list, an empty one, a foreign unit and a range that runs backwards: each is
  // treated as if no Range header had been sent.
  for (const char* range : {"bytes=abc", "bytes=", "items=0-1", "bytes=9-3"}) {
    SCOPED_TRACE(range);
    auto res = client_->Get(url_path(file_), {{"Range", range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), audio_.size());
  }
  // Each of the thousand ranges would be valid for this file by itself; it is their number that
  // gets the header refused.
  std::string many = "bytes=";
  for (int i = 0; i < 1000; ++i) many += fmt::format("{}-{},", i, i);
  auto refused = client_->Get(url_path(file_), {{"Range", many}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 416);
  EXPECT_TRUE(refused->body.empty());

  // The 100 KiB of padding makes the request itself too large, so the answer is 400 and not the
  // 416 that the long range list gets.
  RawSocket huge(server_->port());
  ASSERT_TRUE(huge.send_all(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nRange: bytes=0-1{}\r\n\r\n",
                                        url_path(file_), server_->port(), std::string(100 * 1024, ' '))));
  const std::string answer = huge.read_to_close(std::chrono::seconds(5));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 80);
}

TEST_F(SessionAudioServer, KeepsAConnectionOpenForTheNextRequest) {
  // The second request carries Connection: close, so the server hangs up after it and
  // read_to_close returns without running into its timeout.
  RawSocket c(server_->port());
  const std::string host = fmt::format("Host: 127.0.0.1:{}", server_->port());
  // Two requests in one write: the second waits for the first answer, then gets its own.
  ASSERT_TRUE(
      c.send_all(fmt::format("GET {0} HTTP/1.1\r\n{1}\r\nRange: bytes=0-2\r\n\r\n"
                             "HEAD {0} HTTP/1.1\r\n{1}\r\nConnection: close\r\n\r\n",
                             url_path(file_), host)));
  const std::string answers = c.read_to_close(std::chrono::seconds(5));
  // The first answer is a 206 with a three-byte body, so the first 200 status line marks where the
  // second answer begins.
  const std::size_t second = answers.find("HTTP/1.1 200 OK");
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 206 Partial Content\r\n"));
  EXPECT_NE(answers.substr(0, second).find("Content-Length: 3\r\n"), std::string::npos);
  // The body is the bytes 0, 7 and 14. The leading zero byte is why this is built from
  // std::string, which keeps it.
  EXPECT_NE(answers.substr(0, second).find("\r\n\r\n" + audio_.substr(0, 3)), std::string::npos);
  EXPECT_NE(answers.find("Content-Length: 300000\r\n", second), std::string::npos);
  EXPECT_TRUE(answers.ends_with("\r\n\r\n")) << "a HEAD answer has no body";
}

TEST_F(SessionAudioServer, AsksForTheStorageFolderAtEveryRequest) {
  const fs::path elsewhere = write_file("other/2024-02-02_10-00-00_Gesprek.mp3", "abc");
  auto before = client_->Get(url_path(elsewhere));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 403);
  // Server, token and URL stay the same; only the folder the callback returns changes, and the
  // next request has to follow it.
  storage_ = root() / "other";
  auto after = client_->Get(url_path(elsewhere));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "abc");
}

}  // namespace
}  // namespace parlix::session_audio
