// pwcamread: a PipeWire camera reader for the whole-program tests, the way a call app reads a
// camera: it links to the node named by --target (default corvane-camera) asking for YUY2, or
// for MJPG with --mjpg, and records what it gets in --out DIR, as the fake V4L2 device does:
//   format     "WxH YUY2 BYTES" or "WxH MJPG" once the format is fixed
//   frames     the number of frames taken so far
//   last.yuyv  (or last.jpg) the last frame's bytes
// Runs until SIGINT or SIGTERM.
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Offers one video format to a PipeWire node and turns each delivered buffer into files that
// another process can poll. main parses the options, builds the stream and its format offer, then
// hands control to the main loop. From there PipeWire calls ParamChanged when the format is
// settled and Process when buffers arrive, both handed the one Reader on main's stack. Quit ends
// the loop, after which main tears down the stream before the loop it runs on.
struct Reader {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::string out;
  bool mjpg = false;
  // Raised before it is written, so the first usable frame is recorded as 1.
  int64_t frames = 0;
};

// Writes beside the target and renames over it, so a process polling path sees the old contents or
// the new, not a half-written file.
void WriteFile(const std::string& path, const void* data, size_t n) {
  // The inner scope closes the stream, flushing its bytes before the rename publishes them.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), std::streamsize(n));
  }
  std::rename(tmp.c_str(), path.c_str());
}

void WriteText(const std::string& path, const std::string& text) {
  WriteFile(path, text.data(), text.size());
}

void ParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* r = static_cast<Reader*>(data);
  // A null param means the format was cleared; the file then keeps the last format written.
  if (id != SPA_PARAM_Format || param == nullptr) return;
  uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
  if (media_subtype == SPA_MEDIA_SUBTYPE_raw) {
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    const char* name = info.format == SPA_VIDEO_FORMAT_YUY2 ? "YUY2" : "OTHER";
    // YUY2 takes two bytes a pixel: 320x240 gives "320x240 YUY2 153600". The largest size offered,
    // 16384x16384, gives 536870912, which still fits 32 bits.
    WriteText(r->out + "/format", std::to_string(info.size.width) + "x" +
                                      std::to_string(info.size.height) + " " + name + " " +
                                      std::to_string(info.size.width * info.size.height * 2) +
                                      "\n");
  } else if (media_subtype == SPA_MEDIA_SUBTYPE_mjpg) {
    spa_video_info_mjpg info{};
    if (spa_format_video_mjpg_parse(param, &info) < 0) return;
    WriteText(r->out + "/format", std::to_string(info.size.width) + "x" +
                                      std::to_string(info.size.height) + " MJPG\n");
  }
}

// Runs on the main loop, since the stream is connected without the realtime flag, so file writes
// are tolerable here and frames needs no lock.
void Process(void* data) {
  auto* r = static_cast<Reader*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(r->stream);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  // The offset is checked first because the unsigned subtraction would otherwise wrap. With
  // maxsize 100 and offset 40, size 60 passes and 61 is skipped. Empty buffers are not counted.
  if (d.data != nullptr && d.chunk->size > 0 && d.chunk->offset <= d.maxsize &&
      d.chunk->size <= d.maxsize - d.chunk->offset) {
    WriteFile(r->out + (r->mjpg ? "/last.jpg" : "/last.yuyv"),
              static_cast<const uint8_t*>(d.data) + d.chunk->offset, d.chunk->size);
    // Written after the picture, so whoever reads count N finds frame N or a later one in place.
    WriteText(r->out + "/frames", std::to_string(++r->frames) + "\n");
  }
  // Skipped buffers go back too; one kept here would be lost to the stream's pool.
  pw_stream_queue_buffer(r->stream, b);
}

// Called by the loop as an ordinary event, not inside a signal handler, so it may use PipeWire
// calls.
void Quit(void* data, int) { pw_main_loop_quit(static_cast<Reader*>(data)->loop); }

}  // namespace

int main(int argc, char** argv) {
  Reader r;
  std::string target = "corvane-camera";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option that needs a value but comes last fails this test and ends in the usage message.
    if (a == "--out" && i + 1 < argc) {
      r.out = argv[++i];
    } else if (a == "--target" && i + 1 < argc) {
      target = argv[++i];
    } else if (a == "--mjpg") {
      r.mjpg = true;
    } else {
      std::fprintf(stderr, "usage: pwcamread --out DIR [--mjpg] [--target NODE]\n");
      return 2;
    }
  }
  if (r.out.empty()) return 2;
  pw_init(&argc, &argv);
  r.loop = pw_main_loop_new(nullptr);
  pw_loop_add_signal(pw_main_loop_get_loop(r.loop), SIGINT, Quit, &r);
  pw_loop_add_signal(pw_main_loop_get_loop(r.loop), SIGTERM, Quit, &r);
  // The stream takes ownership of these properties, so main does not free them.
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, target.c_str(),
                        PW_KEY_NODE_NAME, "corvane-test-reader", nullptr);
  // Static because the stream keeps a pointer to the table rather than a copy.
  static const pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.param_changed = ParamChanged;
    e.process = Process;
    return e;
  }();
  r.stream = pw_stream_new_simple(pw_main_loop_get_loop(r.loop), "corvane-test-reader", props,
                                  &kEvents, &r);
  // Backing store for the format pod; params[0] points into it, so it must last until the connect
  // call.
  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
  // 320x240 is only the preferred size; the range lets the camera's own size win.
  spa_rectangle def = SPA_RECTANGLE(320, 240), min = SPA_RECTANGLE(1, 1),
                max = SPA_RECTANGLE(16384, 16384);
  // The minimum of 0/1 also admits sources with a variable frame rate.
  spa_fraction rate = SPA_FRACTION(30, 1), min_rate = SPA_FRACTION(0, 1),
               max_rate = SPA_FRACTION(1000, 1);
  const spa_pod* params[1];
  if (r.mjpg) {
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &min_rate, &max_rate)));
  } else {
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_YUY2), SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &min_rate, &max_rate)));
  }
  // MAP_BUFFERS has PipeWire map the memory that Process reads through d.data.
  if (pw_stream_connect(r.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                     PW_STREAM_FLAG_MAP_BUFFERS),
                        params, 1) < 0) {
    std::fprintf(stderr, "pwcamread: connect failed\n");
    return 1;
  }
  pw_main_loop_run(r.loop);
  pw_stream_destroy(r.stream);
  pw_main_loop_destroy(r.loop);
  pw_deinit();
  return 0;
}
