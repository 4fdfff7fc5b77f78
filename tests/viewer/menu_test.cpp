// The menu's state without a window: the sorted sender list that follows the chosen name,
// Connect's record and the queue limit, the start values and the device list.
#include "viewer/menu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "viewer/viewer.h"

namespace corvane::viewer {
namespace {

receive::Sender sender(std::string name, std::string addr) {
  receive::Sender s;
  s.Name = std::move(name);
  s.Address = std::move(addr);
  s.Port = 9756;
  return s;
}

std::vector<std::string> names(const Menu& m) {
  std::vector<std::string> out;
  for (const auto& s : m.senders) out.push_back(s.Name + "@" + s.Address);
  return out;
}

TEST(RefreshSenders, SortsByNameThenAddressBytewise) {
  base::Queue<Selection> q(kSelectionQueueCapacity);
  Menu m(Config{}, &q);
  std::vector<receive::Sender> list = {sender("b", "10.0.0.2"), sender("a", "10.0.0.9"),
                                       sender("a", "10.0.0.3"), sender("\xc3\xa9", "1.1.1.1"),
                                       sender("B", "9.9.9.9")};
  m.RefreshSenders(list);
  EXPECT_EQ(names(m), (std::vector<std::string>{"B@9.9.9.9", "a@10.0.0.3", "a@10.0.0.9",
                                                "b@10.0.0.2", "\xc3\xa9@1.1.1.1"}));
  EXPECT_EQ(list[0].Name, "b") << "the caller's list is left as it was";
}

TEST(RefreshSenders, FollowsTheChosenName) {
  struct Case {
    const char* what;
    std::vector<receive::Sender> before;
    int64_t chosen;
    std::vector<receive::Sender> after;
    int64_t wantSel;
    std::string wantName;
  };
  std::vector<Case> cases = {
      {"a sender sorting before the chosen one appears",
       {sender("a", "1"), sender("ab", "2"), sender("b", "3")},
       2,
       {sender("a", "1"), sender("ab", "2"), sender("aa", "4"), sender("b", "3")},
       3,
       "b"},
      {"the chosen sender vanishes",
       {sender("a", "1"), sender("b", "2")},
       1,
       {sender("a", "1"), sender("c", "3")},
       0,
       "a"},
      {"the second of two equal names snaps back to the first",
       {sender("x", "10.0.0.1"), sender("x", "10.0.0.2")},
       1,
       {sender("x", "10.0.0.2"), sender("x", "10.0.0.1")},
       0,
       "x"},
      {"all senders gone", {sender("a", "1")}, 0, {}, 0, ""},
      {"a choice outside the list matches an empty name",
       {sender("a", "1")},
       7,
       {sender("b", "2"), sender("", "3")},
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::Queue<Selection> q(kSelectionQueueCapacity);
    Menu m(Config{}, &q);
    m.RefreshSenders(c.before);
    m.senderSel = c.chosen;
    m.RefreshSenders(c.after);
    EXPECT_EQ(m.senderSel, c.wantSel);
    EXPECT_EQ(m.CurrentSelection(), c.wantName);
  }
}

TEST(CurrentSelection, EmptyOutsideTheList) {
  base::Queue<Selection> q(kSelectionQueueCapacity);
  Menu m(Config{}, &q);
  EXPECT_EQ(m.CurrentSelection(), "");
  m.RefreshSenders({sender("a", "1"), sender("b", "2")});
  for (int64_t sel : {-1, 2, 100}) {
    m.senderSel = sel;
    EXPECT_EQ(m.CurrentSelection(), "") << sel;
  }
  m.senderSel = 1;
  EXPECT_EQ(m.CurrentSelection(), "b");
}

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
    EXPECT_EQ(modeIndex(c.mode), c.want) << c.mode;
  }
  EXPECT_STREQ(boolText(true), "on");
  EXPECT_STREQ(boolText(false), "off");
}

TEST(Menu, StartValuesComeFromTheConfig) {
  struct Case {
    const char* what;
    std::vector<std::string> devices;
    std::string device;
    int64_t wantDevSel;
  };
  std::vector<Case> cases = {
      {"configured device found", {"/dev/video10", "/dev/video2"}, "/dev/video2", 1},
      {"configured device not listed", {"/dev/video10", "/dev/video2"}, "/dev/video7", 0},
      {"no device configured", {"/dev/video10", "/dev/video2"}, "", 0},
      {"first of equal entries", {"/dev/video1", "/dev/video3", "/dev/video3"}, "/dev/video3", 1},
      {"no devices", {}, "/dev/video10", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg;
    cfg.Devices = c.devices;
    cfg.Device = c.device;
    cfg.Mode = "both";
    cfg.Audio = true;
    cfg.Fullscreen = true;
    cfg.SenderIdx = 3;
    base::Queue<Selection> q(kSelectionQueueCapacity);
    Menu m(cfg, &q);
    EXPECT_EQ(m.devSel, c.wantDevSel);
    EXPECT_EQ(m.modeSel, 2);
    EXPECT_TRUE(m.audioBtn);
    EXPECT_FALSE(m.fullBtn) << "the full-screen button starts off whatever the window does";
    EXPECT_EQ(m.senderSel, 3);
    EXPECT_FALSE(m.menuOpen);
  }
}

TEST(ApplySelection, SendsTheMenuState) {
  struct Case {
    const char* what;
    std::vector<receive::Sender> senders;
    int64_t senderSel;
    int64_t modeSel;
    std::vector<std::string> devices;
    int64_t devSel;
    Selection want;
  };
  std::vector<Case> cases = {
      {"everything chosen",
       {sender("a", "1"), sender("b", "2")},
       1,
       2,
       {"/dev/video10", "/dev/video2"},
       1,
       {"b", "both", "/dev/video2", true, false}},
      {"no senders, no devices", {}, 0, 1, {}, 0, {"", "webcam", "", true, false}},
      {"device choice outside the list",
       {sender("a", "1")},
       0,
       0,
       {"/dev/video0"},
       5,
       {"a", "display", "", true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::Queue<Selection> q(kSelectionQueueCapacity);
    Menu m(Config{}, &q);
    m.RefreshSenders(c.senders);
    m.senderSel = c.senderSel;
    m.modeSel = c.modeSel;
    m.devices = c.devices;
    m.devSel = c.devSel;
    m.fullBtn = true;
    m.applySelection();
    auto got = q.TryTake();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Sender, c.want.Sender);
    EXPECT_EQ(got->Mode, c.want.Mode);
    EXPECT_EQ(got->Device, c.want.Device);
    EXPECT_EQ(got->Fullscreen, c.want.Fullscreen);
    EXPECT_EQ(got->Audio, c.want.Audio);
  }
}

TEST(ApplySelection, FifthRecordIsDroppedWhileNoneIsTaken) {
  base::Queue<Selection> q(kSelectionQueueCapacity);
  Menu m(Config{}, &q);
  for (int i = 0; i < 5; i++) {
    m.audioBtn = (i % 2) == 1;
    m.applySelection();
  }
  EXPECT_EQ(q.Size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(q.TryTake()->Audio, (i % 2) == 1);
  EXPECT_FALSE(q.TryTake());
  m.applySelection();
  EXPECT_EQ(q.Size(), 1u) << "once the controller caught up, Connect sends again";
}

TEST(ListV4L2Devices, MatchesVideoEntriesSortedBytewise) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("viewer-dev-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "video-dir");
  for (const char* name : {"video2", "video10", "video0", "video", "xvideo1", "Video3", "vide"}) {
    std::ofstream(dir / name).put('x');
  }
  auto got = ListV4L2DevicesIn(dir.string());
  std::string d = dir.string();
  EXPECT_EQ(got, (std::vector<std::string>{d + "/video", d + "/video-dir", d + "/video0",
                                           d + "/video10", d + "/video2"}));
  fs::remove_all(dir);
  EXPECT_TRUE(ListV4L2DevicesIn(dir.string()).empty()) << "a missing directory lists nothing";
}

}  // namespace
}  // namespace corvane::viewer
