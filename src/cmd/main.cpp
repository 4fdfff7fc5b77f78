// The entry point: reads the options and the configuration file, resolves a pinned first
// sender, builds the long-lived objects (decoder, discoverer, viewer, controller), runs the
// window on the main thread and takes everything down in a fixed order. This is the one place
// that wires the program together.
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "cmd/controller.h"
#include "cmd/options.h"
#include "cmd/resolve.h"
#include "config/config.h"
#include "decode/decoder.h"
#include "receive/discover.h"
#include "viewer/viewer.h"

namespace corvane::cmd {
namespace {

int Main(int argc, char** argv) {
  // Worked out before the options are read, from the environment the program started with.
  const std::string defaultPath = config::DefaultPath();

  Options opts;
  base::FlagSet fs("corvane");
  RegisterFlags(&fs, &opts);
  auto parsed = fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != base::FlagSet::Outcome::kOk) {
    std::string out;
    if (parsed.outcome == base::FlagSet::Outcome::kError) out = parsed.error + "\n";
    out += fs.Usage();
    std::fputs(out.c_str(), stderr);
    return parsed.outcome == base::FlagSet::Outcome::kHelp ? 0 : 2;
  }

  const std::string path = opts.config.empty() ? defaultPath : opts.config;
  auto loaded = config::LoadFrom(path);
  if (!loaded.ok()) base::Fatal("corvane: config " + path + ": " + loaded.error().text());
  config::Config cfg = std::move(*loaded);
  applyFlags(&cfg, opts);

  if (opts.list) {
    listSenders(opts.discover_timeout);
    return 0;
  }

  receive::Sender manual;
  if (!cfg.Connect.empty()) {
    auto s = manualSender(cfg.Connect);
    if (!s.ok()) base::Fatal("corvane: " + s.error().text());
    manual = std::move(*s);
  } else if (!cfg.Sender.empty()) {
    auto s = pickSender(opts.discover_timeout, cfg.Sender);
    if (!s.ok()) base::Fatal("corvane: " + s.error().text());
    manual = std::move(*s);
  }

  auto dec = decode::NewDecoder();
  if (!dec.ok()) base::Fatal("corvane: decoder: " + dec.error().text());
  std::unique_ptr<decode::Decoder> decoder = std::move(*dec);

  std::unique_ptr<receive::Discoverer> disc = receive::NewDiscovererAllowSelf();

  viewer::Config vcfg;
  vcfg.Title = "Corvane";
  vcfg.Width = cfg.Window.Width;
  vcfg.Height = cfg.Window.Height;
  vcfg.Fullscreen = cfg.Window.Fullscreen;
  vcfg.Devices = viewer::ListV4L2Devices();
  vcfg.Device = cfg.Device;
  vcfg.Mode = cfg.Mode;
  vcfg.Audio = cfg.Audio;
  std::unique_ptr<viewer::Viewer> view = viewer::New(vcfg, disc.get());

  viewer::Viewer* v = view.get();
  streamController ctl(&v->Selection, [v](const decode::Frame* f) { v->SetFrame(f); },
                       decoder.get(), disc.get(), cfg, manual);
  ctl.start();

  if (auto st = view->Run(); !st.ok()) base::Log("corvane: viewer: " + st.error().text());

  // The stream goes first: its consumer uses the viewer, the decoder and (through the
  // controller) the discoverer, so those stay alive until it has ended.
  ctl.stop();
  view->Close();
  disc->Close();
  decoder->Close();
  return 0;
}

}  // namespace
}  // namespace corvane::cmd

int main(int argc, char** argv) { return corvane::cmd::Main(argc, argv); }
