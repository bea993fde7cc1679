/*
 * Sets the clipboard, and the primary selection if wanted, through the wlr data control protocol.
 * The text is not handed over when it is set: a source is offered, and on_send writes its text
 * whenever a reader asks, so sources outlive the set_text that made them. Requests go through
 * run() to the connection's thread, where the callbacks come too, so device, offers and sources
 * have no lock of their own. set_text makes two such rounds, one to send the requests and one to
 * learn whether they were refused.
 */
#include "platform/linux/wayland/wlr_data_control_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <string>

#include <wayland-client.h>

#include "base/log.h"
#include "base/try.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace parlix::platform {
namespace {

// The same bytes are sent for each of these types; on_send does not look at which one was asked
// for.
constexpr const char* kMimeTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};
// A reader that takes no data for this long is given up, so the connection's thread goes on.
constexpr int kWriteWaitMs = 2000;

// Takes over the descriptor and closes it on every way out, which is how the reader learns that
// the text has ended. With 100000 bytes and a pipe with room for 65536, the first write takes
// 65536, the next gives EAGAIN, and the other 34464 follow as the reader makes room.
void write_all(int fd, const std::string& text) {
  // The descriptor may be a pipe that fills: wait for room, never for ever.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      // The wait starts afresh after each write that got through, so a slow reader that keeps
      // reading is not cut off; one that stops gets only the part written so far.
      if (poll(&p, 1, kWriteWaitMs) > 0) continue;
    }
    break;
  }
  close(fd);
}

class DataControlClipboard final : public ClipboardOwner {
 public:
  explicit DataControlClipboard(std::shared_ptr<WaylandConnection> wl) : wl_(std::move(wl)) {}

  ~DataControlClipboard() override {
    // Done on the connection's thread, where the callbacks run, because their data pointers lead
    // to this object and its sources and must not be used after it is gone.
    [[maybe_unused]] auto done = wl_->run([this] {
      for (auto& source : sources_) zwlr_data_control_source_v1_destroy(source.proxy);
      sources_.clear();
      if (selection_offer_) zwlr_data_control_offer_v1_destroy(selection_offer_);
      if (primary_offer_) zwlr_data_control_offer_v1_destroy(primary_offer_);
      if (device_) zwlr_data_control_device_v1_destroy(device_);
    });
  }

  std::expected<void, std::string> set_text(std::string_view text, Selection selection) override {
    std::lock_guard lock(one_at_a_time_);
    // One copy serves both sources; it is needed because the caller's view may end long before a
    // reader asks for the text.
    auto shared = std::make_shared<const std::string>(text);
    Source* clipboard = nullptr;
    Source* primary = nullptr;
    bool primary_missing = false;
    // The lambda writes to locals by reference and the second round uses the pointers, so this
    // relies on run() returning only after the lambda is done.
    TRY(wl_->run([&] {
      // The device is made at the first set_text and kept for the later ones.
      if (!device_) {
        device_ = zwlr_data_control_manager_v1_get_data_device(wl_->data_control(), wl_->seat());
        static const zwlr_data_control_device_v1_listener listener{on_data_offer, on_selection, on_finished,
                                                                   on_primary_selection};
        zwlr_data_control_device_v1_add_listener(device_, &listener, this);
      }
      // clipboard stays null here, which is why the second round must test finished_ before it
      // looks at the source. finished_ is not reset, so later calls fail as well.
      if (finished_) return;
      clipboard = offer(shared);
      zwlr_data_control_device_v1_set_selection(device_, clipboard->proxy);
      if (selection == Selection::clipboard_and_primary) {
        // Sending a request that the bound version does not know is a protocol error, which would
        // end the whole connection.
        if (wl_->data_control_version() >= ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION_SINCE_VERSION) {
          primary = offer(shared);
          zwlr_data_control_device_v1_set_primary_selection(device_, primary->proxy);
        } else {
          primary_missing = true;
        }
      }
    }));
    // The compositor has handled the requests; what it said about them is dispatched by now.
    std::string refused;
    TRY(wl_->run([&] {
      if (finished_)
        refused = "the compositor ended the clipboard device";
      else if (clipboard->cancelled || (primary && primary->cancelled))
        refused = "the compositor did not take the selection";
    }));
    if (!refused.empty()) return std::unexpected("The clipboard could not be set: " + refused);
    // Still a success, as the clipboard itself was set; one_at_a_time_ guards the flag that keeps
    // this to one log line.
    if (primary_missing && !told_primary_missing_) {
      told_primary_missing_ = true;
      log::line("PASTE", "The compositor's data control has no primary selection; only the clipboard is set");
    }
    return {};
  }

 private:
  struct Source {
    DataControlClipboard* owner;
    zwlr_data_control_source_v1* proxy;
    std::shared_ptr<const std::string> text;
    bool cancelled = false;
  };

  // A new source with the text in every plain-text type (on the connection's thread).
  Source* offer(std::shared_ptr<const std::string> text) {
    auto* proxy = zwlr_data_control_manager_v1_create_data_source(wl_->data_control());
    sources_.push_back({this, proxy, std::move(text)});
    // The address goes to the listener as its data and must not move while other sources come and
    // go; a std::list keeps it in place, a vector would not.
    Source* source = &sources_.back();
    static const zwlr_data_control_source_v1_listener listener{on_send, on_cancelled};
    zwlr_data_control_source_v1_add_listener(proxy, &listener, source);
    // The protocol forbids offering types once the source is set as a selection, so they are all
    // named before set_text gets it.
    for (const char* type : kMimeTypes) zwlr_data_control_source_v1_offer(proxy, type);
    return source;
  }

  // The write runs on the connection's thread, so other events wait until the reader has taken the
  // text or is given up.
  static void on_send(void* data, zwlr_data_control_source_v1*, const char*, int fd) {
    write_all(fd, *static_cast<Source*>(data)->text);
  }
  // Comes when another selection replaces this one, so it is normal for an older source; only for
  // one just set does set_text take it as a refusal.
  static void on_cancelled(void* data, zwlr_data_control_source_v1*) {
    auto* source = static_cast<Source*>(data);
    source->cancelled = true;
    // This may destroy the source itself, so nothing may touch it afterwards.
    source->owner->forget_cancelled();
  }
  // With A, B and C in the list and A cancelled, A goes and B stays, cancelled or not. Only the
  // front is tested: a cancelled source behind a live one, such as an older primary selection,
  // waits until that one is cancelled.
  void forget_cancelled() {
    // Sources are dropped once cancelled and no longer the newest two, which the set_text in
    // work (one at a time) reads.
    while (sources_.size() > 2 && sources_.front().cancelled) {
      zwlr_data_control_source_v1_destroy(sources_.front().proxy);
      sources_.pop_front();
    }
  }

  static void on_data_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  // The offer is this side's to destroy, so the previous one goes when a new one comes. A null
  // offer means an empty selection and is kept as null.
  static void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    if (self->selection_offer_) zwlr_data_control_offer_v1_destroy(self->selection_offer_);
    self->selection_offer_ = offer;
  }
  static void on_primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    if (self->primary_offer_) zwlr_data_control_offer_v1_destroy(self->primary_offer_);
    self->primary_offer_ = offer;
  }
  static void on_finished(void* data, zwlr_data_control_device_v1*) {
    static_cast<DataControlClipboard*>(data)->finished_ = true;
  }

  std::shared_ptr<WaylandConnection> wl_;
  // The connection thread's own.
  zwlr_data_control_device_v1* device_ = nullptr;
  // Kept only so that they can be destroyed; what other programs put on the clipboard is not read.
  zwlr_data_control_offer_v1* selection_offer_ = nullptr;
  zwlr_data_control_offer_v1* primary_offer_ = nullptr;
  bool finished_ = false;
  std::list<Source> sources_;
  // Held through both rounds of set_text, so that no other call adds sources between them and
  // pushes this call's own out of the newest two.
  std::mutex one_at_a_time_;
  bool told_primary_missing_ = false;
};

}  // namespace

std::unique_ptr<ClipboardOwner> make_wlr_data_control_clipboard(std::shared_ptr<WaylandConnection> connection) {
  return std::make_unique<DataControlClipboard>(std::move(connection));
}

}  // namespace parlix::platform
