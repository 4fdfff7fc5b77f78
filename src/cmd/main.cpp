// The entry point: reads the options and the configuration file, resolves a pinned first
// sender, builds the long-lived objects (decoder, discoverer, viewer, controller), runs the
// window on the main thread and takes everything down in a fixed order. This is the one place
// that wires the program together: the pipeline meets the window, the webcam and the audio
// output only through the sink contracts handed in here.
#include <cstdio>
#include <string>
#include <vector>

#include "audio/microphone_output.h"
#include "audio/sink.h"
#include "audio/stream_audio.h"
#include "base/cidr.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/quote.h"
#include "base/version.h"
#include "cmd/doctor_command.h"
#include "cmd/options.h"
#include "cmd/resolve.h"
#include "cmd/stats_report.h"
#include "cmd/stop_signals.h"
#include "cmd/teardown.h"
#include "config/config.h"
#include "config/user_dirs.h"
#include "decode/pool.h"
#include "media/link_status.h"
#include "media/statistics.h"
#include "pipeline/controller.h"
#include "receive/discover.h"
#include "receive/remembered.h"
#include "record/recorder.h"
#include "record/sink.h"
#include "viewer/viewer.h"
#include "webcam/camera.h"
#include "webcam/pipewire_writer.h"
#include "webcam/sink.h"

namespace corvane::cmd {
namespace {

int Main(int argc, char** argv) {
  // Worked out before the options are read, from the environment the program started with.
  const std::string default_path = config::DefaultPath();

  // A subcommand rather than an option: it has options of its own and opens no window.
  if (argc > 1 && std::string_view(argv[1]) == "doctor") {
    return RunDoctor(std::vector<std::string>(argv + 2, argv + argc), default_path);
  }

  Options opts;
  base::FlagSet fs("corvane");
  RegisterFlags(&fs, &opts);
  fs.SetDefaultText("config", default_path.empty() ? "none: no home folder" : default_path);
  auto parsed = fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome == base::FlagSet::Outcome::kError &&
      parsed.error == "unexpected argument \"doctor\"") {
    parsed.error += ": doctor comes first, its options after it (corvane doctor --help)";
  }
  if (parsed.outcome != base::FlagSet::Outcome::kOk) return fs.ReportNotOk(parsed);
  if (opts.version) {
    const std::string line = "corvane " + std::string(base::Version()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }

  // A file the user named must be there; the default one may well not be.
  const std::string path = opts.config.empty() ? default_path : opts.config;
  auto loaded = config::Load(
      path, opts.config.empty() ? config::IfMissing::kDefaults : config::IfMissing::kError);
  if (!loaded.ok()) base::Fatal("corvane: config " + path + ": " + loaded.error().text());
  for (const std::string& key : loaded->unknown_keys) {
    base::Log("corvane: config " + path + ": unknown key " + base::Quote(key) + " ignored");
  }
  if (loaded->unknown_key_count > loaded->unknown_keys.size()) {
    base::Log("corvane: config " + path + ": " +
              std::to_string(loaded->unknown_key_count - loaded->unknown_keys.size()) +
              " more unknown keys ignored");
  }
  config::Config cfg = std::move(loaded->config);
  ApplyFlags(&cfg, opts);

  // The senders streamed from before, and which announcements are believed.
  receive::SenderMemory memory(receive::DefaultMemoryPath());
  receive::DiscoveryRules rules;
  rules.memory = &memory;
  for (const std::string& range : cfg.allow) {
    auto c = base::ParseCidr(range);
    if (!c.ok()) base::Fatal("corvane: allow: " + c.error().text());
    rules.allow.push_back(std::move(*c));
  }

  if (opts.list) {
    ListSenders(opts.discover_timeout, opts.json ? ListFormat::kJson : ListFormat::kText, rules);
    return 0;
  }
  // Before any thread exists, so that no thread takes a signal with its default action.
  if (cfg.no_window) StopSignals::Install();

  // Standard output belongs to the sender lines of --list, which runs no stream anyway: the
  // statistics are neither counted nor written then.
  base::UniqueFd stats_out;
  if (!opts.stats.empty()) {
    auto out = OpenStatsOutput(opts.stats);
    if (!out.ok()) base::Fatal("corvane: stats " + opts.stats + ": " + out.error().text());
    stats_out = std::move(*out);
  }
  // Counted into by every stage and sampled by the reporter; outlives them all.
  media::Statistics stats;
  // How the current stream's connection goes, told by the stream, shown by the window.
  media::LinkStatus link;

  // The webcam outlives every stream. With a fixed size it opens now, before any sender is
  // found, so the camera is there when a call app starts; else at the first frame.
  webcam::OutputOptions camera_options;
  camera_options.counters = &stats.webcam;
  if (!cfg.webcam_size.empty()) {
    auto size = config::ParseWebcamSize(cfg.webcam_size);
    if (!size.ok()) base::Fatal("corvane: webcam size: " + size.error().text());
    camera_options.width = size->first;
    camera_options.height = size->second;
  }
  webcam::Camera camera(camera_options);
  if (cfg.UsesWebcam() && camera_options.width > 0) camera.Use(true, cfg.device, cfg.sender);

  media::Sender manual;
  if (!cfg.connect.empty()) {
    auto s = ManualSender(cfg.connect);
    if (!s.ok()) base::Fatal("corvane: " + s.error().text());
    manual = std::move(*s);
  } else if (!cfg.sender.empty()) {
    auto s = PickSender(opts.discover_timeout, cfg.sender, rules);
    if (!s.ok()) base::Fatal("corvane: " + s.error().text());
    manual = std::move(*s);
  }

  auto dec = decode::DecodePool::Create(cfg.decode_threads);
  if (!dec.ok()) base::Fatal("corvane: decoder: " + dec.error().text());
  std::unique_ptr<decode::DecodePool> decoder = std::move(*dec);

  std::unique_ptr<receive::Discoverer> disc =
      std::make_unique<receive::Discoverer>(receive::OwnHost::kAccept, nullptr, rules);
  // Said once the program runs (not before a failure that ends it), so that a user whose
  // senders never show up knows what to look for and what a firewall must let through; the
  // listener itself says when it cannot start.
  auto log_listening = [] {
    const receive::ListenOptions listen;
    base::Log("corvane: listening for senders on " + listen.group + " port " +
              std::to_string(listen.port));
  };

  // The recorder outlives the streams: a sender switch goes on in the same file. R records into
  // the videos folder; without a home folder, into the working folder.
  record::RecorderOptions recorder_options;
  auto videos = config::VideosDir();
  recorder_options.folder = videos.ok() ? *videos : ".";
  if (!cfg.record_split.empty()) {
    if (auto split = base::ParseDuration(cfg.record_split); split.ok()) {
      recorder_options.split = *split;
    }
  }
  recorder_options.counters = &stats.record;
  record::Recorder recorder(recorder_options);
  if (!cfg.record.empty()) recorder.Start(cfg.record);
  record::VideoInput record_video(&recorder);
  record::AudioInput record_audio(&recorder);

  // The long-lived sinks: each stream opens a session on every one of them. The recorder first:
  // it takes the received JPEG only, so the decoder's buffer is still there for a later sink.
  webcam::Sink webcam_sink(&camera);
  pipeline::Outputs outputs;
  outputs.frames.push_back(&record_video);
  outputs.frames.push_back(&webcam_sink);
  // The microphone outlives the streams: a call app that picked it keeps it across them.
  audio::MicrophoneOutput microphone(&stats.microphone);
  auto use_microphone = [&microphone](bool on) {
    base::Status st = microphone.SetEnabled(on);
    if (st.ok()) return;
    // Not reaching the server is the common case, and the one the user can mend.
    bool unreachable = st.error().text().starts_with("connect: ");
    base::Log("corvane: microphone: " + st.error().text() +
              (unreachable ? ": is a sound server running?" : ""));
  };
  // The microphone's modules stay in the sound server unless the program ends normally. Without a
  // window a stop signal from here on is kept for the teardown rather than ending the process at
  // once; with one the microphone is made once the window library takes the signals (below).
  if (cfg.mic && cfg.no_window) {
    StopSignals::HoldDuringStartUp();
    use_microphone(true);
  }
  outputs.use_microphone = use_microphone;
  audio::StreamAudio stream_audio(&stats.audio, &microphone);
  outputs.audio.push_back(&stream_audio);
  outputs.audio.push_back(&record_audio);
  StatsReporter reporter(&stats, std::move(stats_out));
  reporter.Start();
  // How the window's pictures meet the speakers' sound; the window's keys move the offset.
  media::AvSync av_sync(cfg.av_offset_ms, cfg.low_latency);
  stats.audio.av_offset_ms.Set(av_sync.OffsetMs());
  pipeline::ControllerOptions ctl_opts;
  ctl_opts.stream.stats = &stats;
  ctl_opts.stream.av_sync = &av_sync;
  ctl_opts.stream.memory = &memory;
  ctl_opts.fallback = [&memory]() -> std::optional<media::Sender> {
    auto list = memory.List();
    if (list.empty()) return std::nullopt;
    return list.front().ToSender();
  };
  ctl_opts.stream.link = &link;
  // The stream goes first: its consumer uses the viewer, the decoder, the webcam and (through
  // the controller) the discoverer, so those stay alive until it has ended. The webcam closes
  // next, so its readers see the camera end before the window goes. A stage that hangs (a
  // device that never answers) is given up on after the limit, with everything left alive.
  auto tear_down = [&](pipeline::StreamController& ctl, viewer::Viewer* view) {
    TearDownWithin(
        [&] {
          ctl.Stop();
          recorder.Close();    // after the last stream that fed it: the file is finished
          microphone.Close();  // after the last stream that fed it
          camera.Stop();
          reporter.Stop();
          if (view != nullptr) view->Close();
          disc->Close();
          decoder->Close();
        },
        0);
  };

  if (cfg.no_window) {
    // No window, menu or display connection: the streams feed the webcam and the audio only,
    // and a signal is what ends the program.
    base::Queue<media::Selection> no_menu(media::kSelectionQueueCapacity);
    pipeline::StreamController ctl(&no_menu, outputs, decoder.get(), disc.get(), cfg, manual,
                                   ctl_opts);
    log_listening();
    ctl.Start();
    StopSignals::WaitForStop();
    tear_down(ctl, nullptr);
    return 0;
  }

  viewer::ViewerOptions vcfg;
  vcfg.title = "Corvane";
  vcfg.width = cfg.window.width;
  vcfg.height = cfg.window.height;
  vcfg.fullscreen = cfg.window.fullscreen;
  // The loopback devices there are, and the PipeWire camera, which is always on offer.
  vcfg.list_devices = [] {
    std::vector<std::string> devices = viewer::ListV4L2Devices();
    devices.emplace_back(webcam::kPipeWireDevice);
    return devices;
  };
  vcfg.devices = vcfg.list_devices();
  vcfg.device = cfg.device;
  vcfg.mode = cfg.mode;
  vcfg.audio = cfg.audio;
  vcfg.stats = &stats;
  vcfg.av_sync = &av_sync;
  vcfg.mic = cfg.mic;
  vcfg.link = &link;
  vcfg.pinned = manual;
  // The user has asked to quit once (a closed window, or a signal): from here on a second
  // SIGINT or SIGTERM does not wait for anything, not even for the window to be taken down.
  vcfg.loop_ended = [] { StopSignals::EndAtNextSignal(); };
  vcfg.recording = [&recorder] { return recorder.recording(); };
  vcfg.toggle_recording = [&recorder] { recorder.Toggle(); };
  auto view = std::make_unique<viewer::Viewer>(vcfg, disc.get());
  viewer::DisplaySink display(view.get());
  outputs.frames.push_back(&display);

  pipeline::StreamController ctl(&view->selections(), outputs, decoder.get(), disc.get(), cfg,
                                 manual, ctl_opts);
  // Opening the window puts in the window library's handlers for SIGINT and SIGTERM; from then
  // on a signal after the first one is counted, however long the window loop takes to end.
  base::Status viewed = view->Open();
  if (!viewed.ok()) {
    // Running on without the window the user asked for would look like success.
    if (viewed.error().code() == base::ErrorCode::kNotFound) {
      base::Log("corvane: no display found (" + viewed.error().text() +
                "); run it in a desktop session, or with --no-window for the webcam and audio "
                "alone");
    } else {
      base::Log("corvane: cannot make a window (" + viewed.error().text() +
                "); use --no-window for the webcam and audio alone");
    }
    tear_down(ctl, view.get());
    return 1;
  }
  StopSignals::PassFirstToWindow();
  // A stop signal while it is made becomes the window's quit, which the loop sees at once.
  if (cfg.mic) use_microphone(true);
  log_listening();
  ctl.Start();

  viewed = view->Run();
  if (!viewed.ok()) base::Log("corvane: viewer: " + viewed.error().text());

  StopSignals::EndAtNextSignal();
  tear_down(ctl, view.get());
  return 0;
}

}  // namespace
}  // namespace corvane::cmd

int main(int argc, char** argv) { return corvane::cmd::Main(argc, argv); }
