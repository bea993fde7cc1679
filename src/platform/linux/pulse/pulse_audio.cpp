/*
 * Lists PulseAudio sources and sinks, and opens record streams on a chosen source or on the
 * monitor of the default sink. The calling thread takes the connection from the shared Context,
 * starts a query with the main loop locked and sleeps in finish(), while callbacks on the loop's
 * thread copy the answer into a struct on the caller's stack. Both backends hold nothing but the
 * Context and keep no device list between calls. An opened stream takes a share of the connection
 * with it.
 */
#include "platform/linux/pulse/pulse_audio.h"

#include <algorithm>
#include <optional>

#include "base/try.h"
#include "platform/linux/pulse/pulse.h"

namespace parlix::platform {

namespace {

using pulse::Connection;
using pulse::Context;

struct DeviceEntry {
  std::uint32_t index = 0;
  // The server's own name for the device, by which find() looks it up and RecordStream::open
  // records from it; `name` below holds the server's description instead.
  std::string key;
  std::string name;
  bool is_monitor = false;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::string monitor_source;  // sinks only
};

// The userdata of on_source and on_sink. It lives on list()'s stack, and carries the connection so
// that the callbacks can wake the waiting thread.
struct Listing {
  Connection* connection = nullptr;
  std::vector<DeviceEntry> entries;
};

// Called on the main loop's thread once per source with eol 0, then once more with a non-zero eol
// and no info, at the end or on an error. Three sources make four calls and three entries.
void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  if (eol == 0 && info != nullptr) {
    // libpulse owns `info` and its strings just for the length of the callback, so they are
    // copied. A null string becomes an empty one, as std::string cannot be built from null.
    l->entries.push_back({info->index,
                          info->name ? info->name : "",
                          info->description ? info->description : "",
                          info->monitor_of_sink != PA_INVALID_INDEX,
                          info->sample_spec.rate,
                          info->sample_spec.channels,
                          {}});
  }
  // Wakes the thread in list() to look at its operation again; the closing call signals as well,
  // since an empty listing has no other.
  l->connection->signal();
}

// Works as on_source does. A sink is never marked as a monitor, so devices() keeps them all; the
// name of its monitor source is kept for PulseSystemAudio to record from.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  if (eol == 0 && info != nullptr) {
    l->entries.push_back({info->index, info->name ? info->name : "", info->description ? info->description : "", false,
                          info->sample_spec.rate, info->sample_spec.channels,
                          info->monitor_source_name ? info->monitor_source_name : ""});
  }
  l->connection->signal();
}

struct ServerDefaults {
  Connection* connection = nullptr;
  std::string source;
  std::string sink;
};

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
  auto* d = static_cast<ServerDefaults*>(userdata);
  // The answer comes in a single call. Null info leaves both names empty, which the callers take
  // as having no default device.
  if (info != nullptr) {
    d->source = info->default_source_name ? info->default_source_name : "";
    d->sink = info->default_sink_name ? info->default_sink_name : "";
  }
  d->connection->signal();
}

std::expected<ServerDefaults, std::string> server_defaults(Connection& c) {
  ServerDefaults d{&c, {}, {}};
  // Declared after `d`, so the lock is released before `d` goes away. libpulse calls from outside
  // the loop's thread need this lock, and last_error() below is still read under it.
  Connection::Lock lock(c);
  if (!c.finish(pa_context_get_server_info(c.context(), &on_server, &d))) {
    return std::unexpected("Cannot read the PulseAudio server: " + c.last_error());
  }
  return d;
}

enum class Kind { sources, sinks };

// Queries all devices of the kind, or the one called `name` when it is not empty. The same
// callback serves both forms, so a lookup by name yields a list too.
std::expected<std::vector<DeviceEntry>, std::string> list(Connection& c, Kind kind, const std::string& name = {}) {
  Listing l{&c, {}};
  Connection::Lock lock(c);
  pa_operation* op = nullptr;
  if (kind == Kind::sources) {
    op = name.empty() ? pa_context_get_source_info_list(c.context(), &on_source, &l)
                      : pa_context_get_source_info_by_name(c.context(), name.c_str(), &on_source, &l);
  } else {
    op = name.empty() ? pa_context_get_sink_info_list(c.context(), &on_sink, &l)
                      : pa_context_get_sink_info_by_name(c.context(), name.c_str(), &on_sink, &l);
  }
  // A null `op` (the query could not be started) also ends here, as finish() reports it as false.
  if (!c.finish(op)) return std::unexpected("Cannot list PulseAudio devices: " + c.last_error());
  // Orders by the server's index, so the result does not depend on the order in which the answers
  // came.
  std::sort(l.entries.begin(), l.entries.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return l.entries;
}

// The outer expected is there to fit TRY; a failed query comes back as an empty optional, not as
// an error.
std::expected<std::optional<DeviceEntry>, std::string> find(Connection& c, Kind kind, const std::string& name) {
  auto entries = list(c, kind, name);
  // An unknown name fails the operation with "No such entity"; it simply is not there.
  if (!entries) return std::optional<DeviceEntry>{};
  if (entries->empty()) return std::optional<DeviceEntry>{};
  return std::optional<DeviceEntry>{entries->front()};
}

// Every sink, and the sources that are not monitors of a sink.
std::expected<std::vector<AudioDeviceInfo>, std::string> devices(Context& context, Kind kind) {
  auto c = TRY(context.connection());
  auto entries = TRY(list(*c, kind));
  std::vector<AudioDeviceInfo> out;
  for (const auto& e : entries) {
    if (!e.is_monitor) out.push_back({e.key, e.name});
  }
  return out;
}

class PulseAudioInput final : public AudioInput {
 public:
  explicit PulseAudioInput(std::shared_ptr<Context> context) : context_(std::move(context)) {}

  std::expected<std::vector<AudioDeviceInfo>, std::string> list_inputs() override {
    return devices(*context_, Kind::sources);
  }
  std::expected<std::vector<AudioDeviceInfo>, std::string> list_outputs() override {
    return devices(*context_, Kind::sinks);
  }

  // Three steps that can each end in nullopt: the connection, the name of the default source, then
  // the lookup of that name for its description and monitor flag.
  std::optional<AudioDeviceInfo> default_input() override {
    auto c = context_->connection();
    if (!c) return std::nullopt;
    auto defaults = server_defaults(**c);
    // An empty name must stop here: list() would take it as a request for all sources, and find()
    // would return the one with the lowest index.
    if (!defaults || defaults->source.empty()) return std::nullopt;
    auto source = find(**c, Kind::sources, defaults->source);
    // With no microphone PulseAudio falls back to a monitor; that is not a microphone.
    if (!source || !*source || (*source)->is_monitor) return std::nullopt;
    return AudioDeviceInfo{(*source)->key, (*source)->name};
  }

  std::expected<InputConfig, std::string> default_config(const AudioDeviceInfo& device) override {
    auto c = TRY(context_->connection());
    // TRY unwraps the expected; what remains is the optional, empty when no such source was found.
    auto source = TRY(find(*c, Kind::sources, device.key));
    if (!source) return std::unexpected("The audio device is gone: " + device.key);
    return InputConfig{.sample_rate = source->rate, .channels = source->channels, .format = SampleFormat::f32};
  }

  std::expected<std::unique_ptr<CaptureStream>, std::string> open(const AudioDeviceInfo& device,
                                                                  const InputConfig& config, DataCallback on_data,
                                                                  ErrorCallback on_error) override {
    // RecordStream delivers 32-bit floats and nothing else, so another format is turned down
    // before the server is contacted.
    if (config.format != SampleFormat::f32) return std::unexpected(std::string("Unsupported sample format"));
    auto c = TRY(context_->connection());
    auto stream = TRY(pulse::RecordStream::open(std::move(c), device.key, config.sample_rate, config.channels,
                                                config.fragment, std::move(on_data), std::move(on_error)));
    return std::unique_ptr<CaptureStream>(std::move(stream));
  }

 private:
  std::shared_ptr<Context> context_;
};

class PulseSystemAudio final : public SystemAudio {
 public:
  explicit PulseSystemAudio(std::shared_ptr<Context> context) : context_(std::move(context)) {}

  std::expected<std::unique_ptr<CaptureStream>, std::string> open(DataCallback on_data,
                                                                  ErrorCallback on_error) override {
    auto c = TRY(context_->connection());
    auto defaults = TRY(server_defaults(*c));
    // As in default_input(), an empty name would make find() pick the first sink.
    if (defaults.sink.empty()) return std::unexpected(std::string("No default output device"));
    // Looked up anew at each open, so a new stream records the sink that is the default at that
    // moment.
    auto sink = TRY(find(*c, Kind::sinks, defaults.sink));
    if (!sink || sink->monitor_source.empty()) {
      return std::unexpected("The default output device has no monitor: " + defaults.sink);
    }
    auto stream =
        TRY(pulse::RecordStream::open(std::move(c), sink->monitor_source, kSystemAudioRate, kSystemAudioChannels,
                                      kSystemAudioFragment, std::move(on_data), std::move(on_error)));
    return std::unique_ptr<CaptureStream>(std::move(stream));
  }

 private:
  std::shared_ptr<Context> context_;
};

}  // namespace

// Handing the same Context to both factories makes the two backends share one connection.
std::shared_ptr<AudioInput> make_pulse_audio_input(std::shared_ptr<pulse::Context> context) {
  return std::make_shared<PulseAudioInput>(std::move(context));
}
std::shared_ptr<SystemAudio> make_pulse_system_audio(std::shared_ptr<pulse::Context> context) {
  return std::make_shared<PulseSystemAudio>(std::move(context));
}

}  // namespace parlix::platform
