/*
 * Carries out blocking HTTP requests over one shared libcurl multi handle. The calling thread
 * fills a Transfer with options, body, method and headers, queues a pointer to it and wakes the
 * I/O thread, which alone adds, drives and removes handles. libcurl's callbacks gather headers,
 * body and progress in the Transfer, and the caller sleeps on its condition variable, running the
 * request's own callbacks as data comes in. Cancels travel by id through a second queue. A
 * Transfer belongs to the send() call that made it, so that call must not return before the I/O
 * thread has marked it done.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/try.h"

namespace parlix::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
// A unique_ptr does not call its deleter for a null pointer, so fclose, which must not be given
// null, needs no test here.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Equal lengths are checked first, so names of different size cost no lowered copies. "ETag"
// matches "etag".
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// libcurl's global set-up has to come before its other calls, and call_once makes clients being
// created at the same time on several threads wait for the one that runs it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One request in flight. The caller's thread builds it and waits on it; the I/O thread only
// touches it between adding and removing its easy handle.
struct Transfer {
  std::uint64_t id = 0;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::unique_ptr<std::FILE, FileCloser> upload_file;
  // Declared after what it uses, so it is cleaned up before them.
  std::unique_ptr<CURL, EasyDeleter> easy;
  // libcurl keeps only a pointer to a body set with CURLOPT_POSTFIELDS, so the bytes have to live
  // here for the whole transfer.
  std::string post_data;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // This and wants_progress are set before the transfer is queued and do not change after, so the
  // I/O thread reads them without the lock.
  bool streaming = false;
  bool wants_progress = false;

  // Written by the I/O thread while the transfer runs; read by the caller once done.
  std::string body;
  // Lines of the latest header block, the status line included, with their line ends removed.
  std::vector<std::string> header_lines;

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  std::string pending_piece;
  // The latest upload counts, not a queue of them: a caller that is slow to look sees the newest
  // pair only.
  std::uint64_t sent = 0, total = 0;
  bool progress_changed = false;
  bool done = false;
  bool cancelled = false;
  CURLcode result = CURLE_OK;
};

// The side of the client shared with the I/O thread. The Transfer pointers in it are borrowed from
// send() calls that are still waiting.
struct HttpClient::Impl {
  // Once the I/O thread runs, it alone uses this handle, apart from curl_multi_wakeup, which
  // libcurl allows from any thread.
  CURLM* multi = nullptr;
  std::thread io;

  std::mutex mutex;  // guards the queues and stopping
  std::deque<Transfer*> to_add;
  std::deque<std::uint64_t> to_cancel;
  bool stopping = false;
  std::atomic<std::uint64_t> next_id{1};

  std::map<std::uint64_t, Transfer*> active;  // I/O thread only

  // By now the I/O thread has been joined, and run() took every easy handle out before it
  // returned, so the multi handle is empty when it is cleaned up.
  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }

  // A wake-up sent while the I/O thread is not polling is remembered: its next poll returns at
  // once, so work queued just before it goes to sleep is not left waiting.
  void wake() { curl_multi_wakeup(multi); }

  // Takes an id and not a pointer, since the Transfer may be gone by the time the I/O thread reads
  // the queue.
  void request_cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      to_cancel.push_back(id);
    }
    wake();
  }

  // Notifies with the lock still held: the waiting caller frees the Transfer soon after it sees
  // done, so it must not get past its wait while this function still uses the condition variable.
  static void finish(Transfer* t, CURLcode result, bool cancelled) {
    std::lock_guard lock(t->mutex);
    t->result = result;
    t->cancelled = cancelled;
    t->done = true;
    t->changed.notify_all();
  }

  // The order matters. The handle leaves the pool and the map first, because finish() lets the
  // caller destroy the Transfer, after which t may not be touched.
  void remove_and_finish(Transfer* t, CURLcode result, bool cancelled) {
    curl_multi_remove_handle(multi, t->easy.get());
    active.erase(t->id);
    finish(t, result, cancelled);
  }

  // The I/O thread's loop: take both queues, add, cancel, let libcurl move data, finish what has
  // ended, then sleep until there is more to do.
  void run() {
    for (;;) {
      std::deque<Transfer*> adds;
      std::deque<std::uint64_t> cancels;
      bool stop = false;
      {
        // Swapping the queues out keeps the lock short, so callers can queue more while libcurl
        // works. Taking stopping under the same lock means a transfer queued before it was set is
        // in this batch or an earlier one.
        std::lock_guard lock(mutex);
        adds.swap(to_add);
        cancels.swap(to_cancel);
        stop = stopping;
      }
      // Adds come before cancels, so a request queued and cancelled within one pass is already in
      // active when its cancel is looked up.
      for (Transfer* t : adds) {
        if (stop || curl_multi_add_handle(multi, t->easy.get()) != CURLM_OK) {
          finish(t, CURLE_ABORTED_BY_CALLBACK, true);
          continue;
        }
        active[t->id] = t;
      }
      for (std::uint64_t id : cancels) {
        // A cancel may arrive after its transfer has already ended; ids are never reused.
        auto it = active.find(id);
        if (it != active.end()) remove_and_finish(it->second, CURLE_ABORTED_BY_CALLBACK, true);
      }
      // Each call erases the entry it finishes, so the loop ends with the map empty and every
      // waiting caller woken.
      if (stop) {
        while (!active.empty()) remove_and_finish(active.begin()->second, CURLE_ABORTED_BY_CALLBACK, true);
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        // Copied out before the handle is removed, because removal makes the message msg points to
        // invalid.
        const CURLcode result = msg->data.result;
        if (t) remove_and_finish(t, result, false);
      }
      // The second is only an upper bound: socket activity, a libcurl timer or wake() ends the
      // sleep sooner.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

namespace {

// Sorts arriving body bytes. Pieces of a streamed 2xx response go to pending_piece under the lock,
// since the caller empties it meanwhile; all else goes to body, which the caller reads only after
// done and so needs no lock. Returning any count other than n would make libcurl fail the
// transfer.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->streaming) {
    long status = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      std::lock_guard lock(t->mutex);
      t->pending_piece.append(data, n);
      t->changed.notify_all();
      return n;
    }
  }
  t->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // libcurl passes header lines with a length and no terminating null, so the view must be built
  // from n.
  std::string_view line(data, n);
  // Interim (1xx) responses and each new status line start a fresh header block.
  if (line.starts_with("HTTP/")) t->header_lines.clear();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty()) t->header_lines.emplace_back(line);
  return n;
}

// Runs often, also when nothing has moved, so the caller is woken only when a count differs from
// the last one. A return value other than 0 would abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // Must stay ahead of the rest: progress_changed makes wait_for call on_upload_progress, which is
  // empty when wants_progress is false.
  if (!t->wants_progress) return 0;
  std::lock_guard lock(t->mutex);
  const auto sent = static_cast<std::uint64_t>(ulnow), total = static_cast<std::uint64_t>(ultotal);
  if (sent != t->sent || total != t->total) {
    t->sent = sent;
    t->total = total;
    t->progress_changed = true;
    t->changed.notify_all();
  }
  return 0;
}

// With an item size of 1, fread returns a byte count, as libcurl expects. A count of 0 means end
// of file, so a read error has to be told apart, or a cut-off file would look like a complete one.
size_t on_read_file(char* buffer, size_t size, size_t count, void* user) {
  auto* f = static_cast<std::FILE*>(user);
  const size_t n = std::fread(buffer, 1, size * count, f);
  if (n == 0 && std::ferror(f)) return CURL_READFUNC_ABORT;
  return n;
}

// Fields a=1 and b=2 give "a=1&b=2". Testing out for content is enough to place the separator,
// because even a first field with an empty name and value has left "=" there.
std::string form_encode(const FormBody& form) {
  std::string out;
  for (const auto& f : form.fields) {
    if (!out.empty()) out += '&';
    out += text::percent_encode(f.name);
    out += '=';
    out += text::percent_encode(f.value);
  }
  return out;
}

const char* method_name(Method m) {
  switch (m) {
    case Method::get: return "GET";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::del: return "DELETE";
    case Method::head: return "HEAD";
  }
  return "GET";
}

// Turns a failed result into the caller's error. libcurl's detailed text is preferred, with the
// general text for the code when the buffer stayed empty. The partial body is moved out, so this
// may be called once per Transfer.
TransportError transport_error(Transfer& t) {
  std::string message = t.error_buffer[0] ? std::string(t.error_buffer) : curl_easy_strerror(t.result);
  if (t.cancelled) return {TransportKind::cancelled, "request cancelled"};
  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  TransportKind kind = TransportKind::other;
  switch (t.result) {
    case CURLE_OPERATION_TIMEDOUT: kind = TransportKind::timeout; break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: kind = TransportKind::connect; break;
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING: kind = TransportKind::send; break;
    // A receive error with status 0 becomes send; the same error after a 200 becomes other, and
    // the error then carries 200 and the bytes that had arrived.
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      // Before any response the request itself failed; after it began, the body did.
      kind = status == 0 ? TransportKind::send : TransportKind::other;
      break;
    default: break;
  }
  return {kind, std::move(message), static_cast<int>(status), std::move(t.body)};
}

// Splits each kept line at its first colon, so "Content-Type: text/html" becomes "content-type"
// and "text/html", and later colons stay in the value. The body is moved out, and is empty for a
// streamed 2xx response.
Response build_response(Transfer& t) {
  Response r;
  long status = 0, connects = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(t.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  r.status = static_cast<int>(status);
  r.new_connections = connects;
  r.body = std::move(t.body);
  for (const auto& line : t.header_lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the status line
    r.headers.push_back(
        {text::ascii_lower(line.substr(0, colon)), std::string(text::trim(std::string_view(line).substr(colon + 1)))});
  }
  return r;
}

}  // namespace

// The view points into this Response and is valid only while its headers stay unchanged. Of
// several headers with one name, the earliest to arrive is returned.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string_view code(TransportKind kind) {
  switch (kind) {
    case TransportKind::timeout: return "timeout";
    case TransportKind::connect: return "connect";
    case TransportKind::send: return "send";
    case TransportKind::cancelled: return "cancelled";
    case TransportKind::other: return "other";
  }
  return "other";
}

// The 300 seconds convert to 300000 in the millisecond field. With keepalive false the two probe
// intervals keep their values but are not applied.
ClientOptions ClientOptions::library_defaults() {
  ClientOptions o;
  o.connect_timeout = std::chrono::seconds(300);
  o.request_timeout = std::chrono::milliseconds(0);
  o.idle_lifetime = std::chrono::seconds(118);
  o.keepalive = false;
  return o;
}

// The handle is configured before the thread starts, as the thread owns it from then on. If the
// thread cannot start, client is destroyed on the way out and its destructor finds nothing to
// join.
std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(ClientOptions options) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->multi = curl_multi_init();
  if (!impl->multi) return std::unexpected("HTTP client: curl_multi_init failed");
  curl_multi_setopt(impl->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, 32L);
  std::unique_ptr<HttpClient> client(new HttpClient(options, std::move(impl)));
  // The thread gets the Impl's own address, which stays the same however the owning unique_ptr is
  // moved; the destructor joins the thread before the Impl goes.
  Impl* raw = client->impl_.get();
  try {
    raw->io = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("HTTP client: {}", e.what()));
  }
  return client;
}

HttpClient::HttpClient(ClientOptions options, std::unique_ptr<Impl> impl) : options_(options), impl_(std::move(impl)) {}

// Sets the flag under the queue lock, so a send() either queued its transfer earlier and gets it
// finished by run(), or sees stopping and does not queue. Only after the join are the members
// destroyed.
HttpClient::~HttpClient() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake();
  if (impl_->io.joinable()) impl_->io.join();
}

namespace {

// Gives the handle the body the request holds, one overload per kind. An error here comes before
// the transfer is queued, so the I/O thread has not seen it.
std::expected<void, TransportError> attach_body(Transfer& t, const Request& req) {
  CURL* h = t.easy.get();
  auto set_post = [&](std::string data, std::string_view type) {
    t.post_data = std::move(data);
    // The explicit size lets a body contain null bytes; without it libcurl would measure the text
    // up to the first one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.post_data.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.post_data.c_str());
    if (!type.empty())
      t.headers.reset(curl_slist_append(t.headers.release(), fmt::format("Content-Type: {}", type).c_str()));
  };
  struct Visitor {
    Transfer& t;
    CURL* h;
    decltype(set_post)& post;
    std::expected<void, TransportError> operator()(const std::monostate&) { return {}; }
    std::expected<void, TransportError> operator()(const JsonBody& b) {
      post(b.text, "application/json");
      return {};
    }
    std::expected<void, TransportError> operator()(const FormBody& b) {
      post(form_encode(b), "application/x-www-form-urlencoded");
      return {};
    }
    std::expected<void, TransportError> operator()(const BytesBody& b) {
      post(b.bytes, b.content_type);
      return {};
    }
    std::expected<void, TransportError> operator()(const MultipartBody& b) {
      // libcurl copies each part's name, data and type, but the mime structure itself must outlive
      // the transfer, so the Transfer owns it. The multipart Content-Type with its boundary comes
      // from libcurl.
      t.mime.reset(curl_mime_init(h));
      for (const auto& p : b.parts) {
        curl_mimepart* part = curl_mime_addpart(t.mime.get());
        curl_mime_name(part, p.name.c_str());
        curl_mime_data(part, p.data.data(), p.data.size());
        if (!p.file_name.empty()) curl_mime_filename(part, p.file_name.c_str());
        if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, t.mime.get());
      return {};
    }
    std::expected<void, TransportError> operator()(const FileBody& b) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(b.path, ec);
      if (ec)
        return std::unexpected(TransportError{TransportKind::other, fmt::format("open body file: {}", ec.message())});
      t.upload_file.reset(std::fopen(b.path.c_str(), "rb"));
      if (!t.upload_file)
        return std::unexpected(
            TransportError{TransportKind::other, fmt::format("open body file: {}", std::strerror(errno))});
      // Upload mode makes libcurl send a PUT, which set_method relies on for PUT and overrides for
      // other methods.
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read_file);
      curl_easy_setopt(h, CURLOPT_READDATA, t.upload_file.get());
      if (!b.content_type.empty())
        t.headers.reset(
            curl_slist_append(t.headers.release(), fmt::format("Content-Type: {}", b.content_type).c_str()));
      return {};
    }
  };
  return std::visit(Visitor{t, h, set_post}, req.body);
}

}  // namespace

namespace {

// Connection, security and time-out options, and the callbacks that feed the Transfer.
void set_transfer_options(Transfer& t, const Request& req, const ClientOptions& options) {
  CURL* h = t.easy.get();
  // This is how run() gets from a finished easy handle back to its Transfer.
  curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_buffer);
  // Keeps libcurl from using signals for its time-outs, which does not work in a process with many
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Over TLS, wait for ALPN to tell whether a connection being opened can multiplex rather than
  // opening a second one. Plain http never multiplexes here, and waiting would serialise.
  if (req.url.starts_with("https://")) curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // The request's own limit wins even when it is zero: with a client limit of 60000 ms, a timeout
  // of 5000 gives 5000, zero gives no limit, and an unset one gives 60000.
  const auto limit = req.timeout.value_or(options.request_timeout);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_lifetime.count()));
  if (options.keepalive) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepalive_idle.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepalive_interval.count()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // libcurl skips the progress callback unless this is switched off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

// The method, after the body: libcurl derives POST or upload from the body options.
void set_method(Transfer& t, const Request& req) {
  CURL* h = t.easy.get();
  switch (req.method) {
    case Method::get:
      // CURLOPT_HTTPGET would drop a body already attached, so a GET with one changes only the
      // method word.
      if (std::holds_alternative<std::monostate>(req.body))
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      else
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
      break;
    case Method::head: curl_easy_setopt(h, CURLOPT_NOBODY, 1L); break;
    case Method::post:
      if (std::holds_alternative<FileBody>(req.body))
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
      else if (std::holds_alternative<std::monostate>(req.body)) {
        // An empty POST needs these two options: with no body attached, nothing else has told
        // libcurl to leave its default GET.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      }
      break;
    case Method::put:
      // A file body already goes out as PUT through upload mode; other bodies would be sent as
      // POST without this.
      if (!std::holds_alternative<FileBody>(req.body)) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::patch:
    case Method::del: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(req.method)); break;
  }
}

// Must follow attach_body, which may have started the list with a Content-Type: the finished list
// is handed to libcurl only here. libcurl does not copy it, so the Transfer keeps it.
void set_headers(Transfer& t, const Request& req) {
  // No "Expect: 100-continue" round trip before larger bodies.
  if (!std::holds_alternative<std::monostate>(req.body))
    t.headers.reset(curl_slist_append(t.headers.release(), "Expect:"));
  for (const auto& hd : req.headers) {
    // In libcurl's syntax "X-Flag:" removes a header and "X-Flag;" sends it with an empty value,
    // hence the semicolon when the value is empty.
    const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    t.headers.reset(curl_slist_append(t.headers.release(), line.c_str()));
  }
  if (t.headers) curl_easy_setopt(t.easy.get(), CURLOPT_HTTPHEADER, t.headers.get());
}

TransportError cancelled_error() { return TransportError{TransportKind::cancelled, "request cancelled"}; }

// Hands the caller's callbacks what the I/O thread collected until the transfer is done. False
// when a body callback asked to stop (the transfer is then being cancelled).
bool wait_for(Transfer& t, const Request& req, HttpClient::Impl& impl) {
  // Once set, no more callbacks run, but the loop goes on until done: the I/O thread may still be
  // writing to the Transfer, which must not be freed yet.
  bool abandoned = false;
  for (;;) {
    std::string piece;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> progress;
    bool done = false;
    {
      std::unique_lock lock(t.mutex);
      t.changed.wait(lock, [&] { return t.done || !t.pending_piece.empty() || t.progress_changed; });
      // Takes everything gathered so far and lets go of the lock before the callbacks run, so a
      // slow callback does not hold up the I/O thread. Several network pieces may reach the caller
      // as one.
      piece.swap(t.pending_piece);
      if (t.progress_changed) {
        progress.emplace(t.sent, t.total);
        t.progress_changed = false;
      }
      // Read under the same lock as the piece: nothing is added after done, so a piece taken
      // together with it is the last, and it is still delivered before the return.
      done = t.done;
    }
    if (progress && !abandoned) req.on_upload_progress(progress->first, progress->second);
    if (!piece.empty() && !abandoned && !req.on_body_piece(piece)) {
      abandoned = true;
      impl.request_cancel(t.id);
    }
    if (done) return !abandoned;
  }
}

}  // namespace

// Each request gets a new easy handle; connections are reused all the same, because the pool
// belongs to the multi handle.
std::expected<Response, TransportError> HttpClient::send(const Request& req, std::stop_token stop) {
  auto t = std::make_unique<Transfer>();
  t->easy.reset(curl_easy_init());
  if (!t->easy) return std::unexpected(TransportError{TransportKind::other, "curl_easy_init failed"});
  t->id = impl_->next_id++;
  t->streaming = static_cast<bool>(req.on_body_piece);
  t->wants_progress = static_cast<bool>(req.on_upload_progress);
  set_transfer_options(*t, req, options_);
  TRY(attach_body(*t, req));
  set_method(*t, req);
  set_headers(*t, req);

  if (stop.stop_requested()) return std::unexpected(cancelled_error());
  {
    std::lock_guard lock(impl_->mutex);
    // Checked under the lock that guards the queue, since a transfer added after the I/O thread's
    // last pass would leave this call waiting for good.
    if (impl_->stopping) return std::unexpected(cancelled_error());
    impl_->to_add.push_back(t.get());
  }
  impl_->wake();

  const std::uint64_t id = t->id;
  Impl* impl = impl_.get();
  // Registered after queuing, so a cancel cannot come ahead of its add. If the stop was requested
  // in between, the callback runs right here. It is declared after t, so it is gone before the
  // Transfer is.
  std::stop_callback on_stop(stop, [impl, id] { impl->request_cancel(id); });
  const bool kept = wait_for(*t, req, *impl);
  // wait_for has seen done, so these fields are read without the lock. A stop that comes after the
  // transfer has ended leaves cancelled false and the response stands, while a body callback that
  // refused even the last piece still counts as cancelled.
  if (t->cancelled || !kept) return std::unexpected(cancelled_error());
  if (t->result != CURLE_OK) return std::unexpected(transport_error(*t));
  return build_response(*t);
}

HttpClient& HTTP_CLIENT() {
  // Never destroyed: it lives until the process ends, so no exit path has to join its thread.
  static HttpClient* client = [] {
    auto made = HttpClient::create();
    if (!made) made = HttpClient::create(ClientOptions::library_defaults());
    // The function returns a reference and so has no way to report failure: with no client at all,
    // the process logs the reason and ends.
    if (!made) {
      log::line("HTTP", "{}", made.error());
      std::abort();
    }
    return made->release();
  }();
  return *client;
}

// Each call starts another I/O thread and connection pool, and destroying the client joins that
// thread, so it should not be made per small request without need.
std::expected<std::unique_ptr<HttpClient>, std::string> one_shot_client(ClientOptions options) {
  return HttpClient::create(options);
}

}  // namespace parlix::http
