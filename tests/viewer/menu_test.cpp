// The menu's state without a window: the sorted sender list that follows the chosen name,
// Connect's record and the queue limit, the start values and the device list.
#include "viewer/menu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "viewer/viewer.h"

namespace corvane::viewer {
namespace {

// Every sender built here gets port 9756, so a record that carries this port took it from a listed
// sender; with no sender listed, the cases below expect port 0.
media::Sender Sender(std::string name, std::string addr) {
  media::Sender s;
  s.name = std::move(name);
  s.address = std::move(addr);
  s.port = 9756;
  return s;
}

// Joins name and address so that one comparison checks the order of the names and, between equal
// names, the order of the addresses.
std::vector<std::string> Names(const Menu& m) {
  std::vector<std::string> out;
  for (const auto& s : m.senders) out.push_back(s.name + "@" + s.address);
  return out;
}

TEST(RefreshSenders, SortsByNameThenAddressBytewise) {
  base::Queue<media::Selection> q(media::kSelectionQueueCapacity);
  Menu m(ViewerOptions{}, &q);
  std::vector<media::Sender> list = {Sender("b", "10.0.0.2"), Sender("a", "10.0.0.9"),
                                     Sender("a", "10.0.0.3"), Sender("\xc3\xa9", "1.1.1.1"),
                                     Sender("B", "9.9.9.9")};
  m.RefreshSenders(list);
  EXPECT_EQ(Names(m), (std::vector<std::string>{"B@9.9.9.9", "a@10.0.0.3", "a@10.0.0.9",
                                                "b@10.0.0.2", "\xc3\xa9@1.1.1.1"}));
  EXPECT_EQ(list[0].name, "b") << "the caller's list is left as it was";
}

// Each case refreshes twice and moves the choice in between, so the second refresh has to find the
// chosen entry again in a newly sorted list. In the first case "b" sits at 2; "aa" sorts in ahead
// of "ab", so "b" ends at 3, while an index left at 2 would now mean "ab". When the chosen sender
// is gone the choice falls back to 0, not to whoever took its old place.
TEST(RefreshSenders, FollowsTheChosenName) {
  struct Case {
    const char* what;
    std::vector<media::Sender> before;
    int64_t chosen;
    std::vector<media::Sender> after;
    int64_t want_sel;
    std::string want_name;
  };
  // The lists after the change are partly out of order, so the wanted index refers to the sorted
  // result. In the last case the empty name sorts ahead of "b" and stands at 0, which is why the
  // name read back is empty although the list is not.
  std::vector<Case> cases = {
      {"a sender sorting before the chosen one appears",
       {Sender("a", "1"), Sender("ab", "2"), Sender("b", "3")},
       2,
       {Sender("a", "1"), Sender("ab", "2"), Sender("aa", "4"), Sender("b", "3")},
       3,
       "b"},
      {"the chosen sender vanishes",
       {Sender("a", "1"), Sender("b", "2")},
       1,
       {Sender("a", "1"), Sender("c", "3")},
       0,
       "a"},
      // Two senders of one name are told apart by their address: the choice stays on the one
      // chosen, so Connect does not move to its twin.
      {"the second of two equal names stays chosen",
       {Sender("x", "10.0.0.1"), Sender("x", "10.0.0.2")},
       1,
       {Sender("x", "10.0.0.2"), Sender("x", "10.0.0.1")},
       1,
       "x"},
      {"all senders gone", {Sender("a", "1")}, 0, {}, 0, ""},
      {"a choice outside the list matches an empty name",
       {Sender("a", "1")},
       7,
       {Sender("b", "2"), Sender("", "3")},
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::Queue<media::Selection> q(media::kSelectionQueueCapacity);
    Menu m(ViewerOptions{}, &q);
    m.RefreshSenders(c.before);
    // Set after the first refresh, because it is an index into the sorted list and a refresh may
    // move it.
    m.sender_sel = c.chosen;
    m.RefreshSenders(c.after);
    EXPECT_EQ(m.sender_sel, c.want_sel);
    EXPECT_EQ(m.CurrentSelection(), c.want_name);
  }
}

// Covers an empty list with the index still at its start value, then a negative index, the one
// just past the end (2 in a list of two) and one far beyond. Each has to give an empty name
// instead of reading outside the list.
TEST(CurrentSelection, EmptyOutsideTheList) {
  base::Queue<media::Selection> q(media::kSelectionQueueCapacity);
  Menu m(ViewerOptions{}, &q);
  EXPECT_EQ(m.CurrentSelection(), "");
  m.RefreshSenders({Sender("a", "1"), Sender("b", "2")});
  for (int64_t sel : {-1, 2, 100}) {
    m.sender_sel = sel;
    EXPECT_EQ(m.CurrentSelection(), "") << sel;
  }
  m.sender_sel = 1;
  EXPECT_EQ(m.CurrentSelection(), "b");
}

// The match is exact: another case ("Webcam") or a trailing space ("both ") is as unknown as
// "foo", and unknown or empty text falls back to 0, the index of "display".
TEST(ModeIndex, MapsModeTexts) {
  struct Case {
    config::Mode mode;
    int want;
  };
  for (const Case& c : std::vector<Case>{{"display", 0},
                                         {"webcam", 1},
                                         {"both", 2},
                                         {"", 0},
                                         {"foo", 0},
                                         {"Webcam", 0},
                                         {"both ", 0}}) {
    EXPECT_EQ(ModeIndex(c.mode), c.want) << c.mode;
  }
  EXPECT_STREQ(base::OnOff(true), "on");
  EXPECT_STREQ(base::OnOff(false), "off");
}

// The menu is built from the options alone, before any refresh. A configured device that is not
// listed goes on the end, so with two listed it gets index 2 and with none it gets 0; of equal
// entries the first one wins.
TEST(Menu, StartValuesComeFromTheConfig) {
  struct Case {
    const char* what;
    std::vector<std::string> devices;
    std::string device;
    int64_t want_dev_sel;
  };
  std::vector<Case> cases = {
      {"configured device found", {"/dev/video10", "/dev/video2"}, "/dev/video2", 1},
      // Missing for now, but the one in use: listed and chosen.
      {"configured device not listed", {"/dev/video10", "/dev/video2"}, "/dev/video7", 2},
      {"no device configured", {"/dev/video10", "/dev/video2"}, "", 0},
      {"first of equal entries", {"/dev/video1", "/dev/video3", "/dev/video3"}, "/dev/video3", 1},
      {"no devices", {}, "/dev/video10", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ViewerOptions cfg;
    cfg.devices = c.devices;
    cfg.device = c.device;
    cfg.mode = "both";
    cfg.audio = true;
    cfg.mic = true;
    cfg.fullscreen = true;
    // No sender is known yet, and the index is still expected back as 3: the constructor does not
    // pull it into the range of the empty list.
    cfg.sender_index = 3;
    base::Queue<media::Selection> q(media::kSelectionQueueCapacity);
    Menu m(cfg, &q);
    EXPECT_EQ(m.dev_sel, c.want_dev_sel);
    // Without a configured device there is no name to compare, and index 0 is merely the first
    // entry. Otherwise at() throws on an index outside the list, which fails the test instead of
    // reading past the end.
    if (!c.device.empty()) {
      EXPECT_EQ(m.devices.at(size_t(m.dev_sel)), c.device);
    }
    EXPECT_EQ(m.mode_sel, 2);
    EXPECT_TRUE(m.audio_btn);
    EXPECT_TRUE(m.mic_btn);
    EXPECT_FALSE(m.full_btn) << "the full-screen button starts off whatever the window does";
    EXPECT_EQ(m.sender_sel, 3);
    EXPECT_FALSE(m.menu_open);
  }
}

// The list is read again as the menu opens: new devices appear, gone ones leave, and the
// chosen device stays chosen (listed even while it is missing).
TEST(Menu, RefreshDevicesKeepsTheChosenDevice) {
  ViewerOptions cfg;
  cfg.devices = {"/dev/video10"};
  cfg.device = "/dev/video10";
  base::Queue<media::Selection> q(media::kSelectionQueueCapacity);
  Menu m(cfg, &q);
  m.RefreshDevices({"/dev/video1", "/dev/video10", "/dev/video2"});
  EXPECT_EQ(m.devices, (std::vector<std::string>{"/dev/video1", "/dev/video10", "/dev/video2"}));
  EXPECT_EQ(m.dev_sel, 1);
  // The chosen /dev/video10 is missing from this reading, so it is added behind the listed
  // /dev/video2 and keeps index 1.
  m.RefreshDevices({"/dev/video2"});
  EXPECT_EQ(m.devices, (std::vector<std::string>{"/dev/video2", "/dev/video10"}));
  EXPECT_EQ(m.dev_sel, 1);
  // Chooses /dev/video2. Now /dev/video10 is neither listed nor chosen, so the next refresh drops
  // it, and the choice moves from 0 to 1 with its device.
  m.dev_sel = 0;
  m.RefreshDevices({"/dev/video1", "/dev/video2"});
  EXPECT_EQ(m.dev_sel, 1);
}

// Audio is not a parameter, so the wanted record keeps the default of media::Selection, and the
// test compares it with what a menu built from default options sends.
media::Selection Want(std::string sender, std::string mode, std::string device, bool mic,
                      std::string address, int64_t port) {
  media::Selection s;
  s.sender = std::move(sender);
  s.mode = std::move(mode);
  s.device = std::move(device);
  s.microphone = mic;
  s.address = std::move(address);
  s.port = port;
  return s;
}

// Sets the menu's fields directly, as clicks would leave them, and reads back the one record that
// Connect queued. A choice outside its list must come out as empty text: device index 5 in a list
// of one gives "", while the sender and mode are still sent.
TEST(ApplySelection, SendsTheMenuState) {
  struct Case {
    const char* what;
    std::vector<media::Sender> senders;
    int64_t sender_sel;
    int64_t mode_sel;
    std::vector<std::string> devices;
    int64_t dev_sel;
    media::Selection want;
  };
  std::vector<Case> cases = {
      {"everything chosen",
       {Sender("a", "1"), Sender("b", "2")},
       1,
       2,
       {"/dev/video10", "/dev/video2"},
       1,
       Want("b", "both", "/dev/video2", true, "2", 9756)},
      {"no senders, no devices", {}, 0, 1, {}, 0, Want("", "webcam", "", false, "", 0)},
      {"device choice outside the list",
       {Sender("a", "1")},
       0,
       0,
       {"/dev/video0"},
       5,
       Want("a", "display", "", false, "1", 9756)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::Queue<media::Selection> q(media::kSelectionQueueCapacity);
    Menu m(ViewerOptions{}, &q);
    // The refresh comes before sender_sel is set, since it may change the index itself.
    m.RefreshSenders(c.senders);
    m.sender_sel = c.sender_sel;
    m.mode_sel = c.mode_sel;
    m.devices = c.devices;
    m.dev_sel = c.dev_sel;
    // Full screen is read back from connected_fullscreen on the menu and not from the queued
    // record.
    m.full_btn = true;
    m.mic_btn = c.want.microphone;
    m.ApplySelection();
    auto got = q.TryTake();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sender, c.want.sender);
    EXPECT_EQ(got->address, c.want.address);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->mode, c.want.mode);
    EXPECT_EQ(got->device, c.want.device);
    EXPECT_EQ(m.connected_fullscreen, std::optional<bool>(true)) << "left for the viewer";
    EXPECT_EQ(got->audio, c.want.audio);
    EXPECT_EQ(got->microphone, c.want.microphone);
  }
}

// The menu opens on what runs: the streaming sender (added when discovery does not list it, as a
// --connect address; told apart from a twin of the same name by its address), its mode, device
// and audio. The choice then follows that entry as the list is refreshed.
TEST(Menu, ShowCurrentChoosesWhatRuns) {
  base::Queue<media::Selection> q(media::kSelectionQueueCapacity);
  ViewerOptions o;
  o.devices = {"/dev/video10"};
  Menu m(o, &q);
  m.RefreshSenders(
      {Sender("Studio", "10.0.0.9"), Sender("Alpha", "10.0.0.1"), Sender("Studio", "10.0.0.3")});
  EXPECT_EQ(m.sender_sel, 0);  // Alpha, the first in order
  m.ShowCurrent(Sender("Studio", "10.0.0.9"), "both", "/dev/video7", true);
  EXPECT_EQ(m.sender_sel, 2);
  EXPECT_EQ(m.mode_sel, 2);
  EXPECT_EQ(m.devices[m.dev_sel], "/dev/video7");
  EXPECT_TRUE(m.audio_btn);
  m.RefreshSenders(
      {Sender("Studio", "10.0.0.3"), Sender("Alpha", "10.0.0.1"), Sender("Studio", "10.0.0.9")});
  EXPECT_EQ(m.senders[m.sender_sel].address, "10.0.0.9") << "not its twin";

  // Not in the refreshed list, so it has to be added before it can be chosen. Its address and port
  // must be kept with it, as Connect sends both in the record below.
  m.ShowCurrent(Sender("192.168.1.20", "192.168.1.20"), "display", "", false);
  EXPECT_EQ(m.CurrentSelection(), "192.168.1.20");
  EXPECT_EQ(m.mode_sel, 0);
  EXPECT_EQ(m.devices[m.dev_sel], "/dev/video7") << "an empty device leaves the choice";
  m.ApplySelection();
  auto got = q.TryTake();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sender, "192.168.1.20");
  EXPECT_EQ(got->address, "192.168.1.20");
  EXPECT_EQ(got->port, 9756);
  EXPECT_FALSE(got->audio);
}

// The audio flag marks the records: the first four carry off, on, off, on. Had the fifth pushed
// out the oldest, the four left would read on, off, on, off, so the loop that takes them proves
// that the newest is the one dropped, and that they come out in order.
TEST(ApplySelection, FifthRecordIsDroppedWhileNoneIsTaken) {
  base::Queue<media::Selection> q(media::kSelectionQueueCapacity);
  Menu m(ViewerOptions{}, &q);
  for (int i = 0; i < 5; i++) {
    m.audio_btn = (i % 2) == 1;
    m.ApplySelection();
  }
  EXPECT_EQ(q.Size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(q.TryTake()->audio, (i % 2) == 1);
  EXPECT_FALSE(q.TryTake());
  m.ApplySelection();
  EXPECT_EQ(q.Size(), 1u) << "once the controller caught up, Connect sends again";
}

TEST(ListV4L2Devices, MatchesVideoEntriesSortedBytewise) {
  namespace fs = std::filesystem;
  // The process id keeps runs at the same time apart, and removing the directory first clears what
  // an earlier run with the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("viewer-dev-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "video-dir");
  // Names match when they begin with "video" in lower case: the bare name and the directory count,
  // while "xvideo1", "Video3" and "vide" do not.
  for (const char* name : {"video2", "video10", "video0", "video", "xvideo1", "Video3", "vide"}) {
    std::ofstream(dir / name).put('x');
  }
  auto got = ListV4L2DevicesIn(dir.string());
  std::string d = dir.string();
  // Full paths in byte order: the bare "video" is a prefix of the others and comes first, "-"
  // (0x2D) sorts before "0" (0x30), and "video10" comes before "video2" because "1" is less than
  // "2".
  EXPECT_EQ(got, (std::vector<std::string>{d + "/video", d + "/video-dir", d + "/video0",
                                           d + "/video10", d + "/video2"}));
  fs::remove_all(dir);
  EXPECT_TRUE(ListV4L2DevicesIn(dir.string()).empty()) << "a missing directory lists nothing";
}

}  // namespace
}  // namespace corvane::viewer
