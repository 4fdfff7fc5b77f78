// The report's two forms: the text a person reads (no control byte reaches the terminal, the fix
// and notes under their check) and the JSON document (bytes that are not UTF-8 do not break it).
#include "doctor/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::doctor {
namespace {

Report Sample() {
  Report r;
  r.checks.push_back({"webcam.module", Level::kOk, "loaded", "", {}, {}});
  Check bad{"discovery.listen",
            Level::kWarn,
            "heard \"Cam\x1b[2J\xff\"",
            "corvane --connect HOST:PORT",
            {"likely causes:", "  1. a firewall"},
            {}};
  bad.data["names"] = {"Cam\x1b[2J\xff"};
  r.checks.push_back(std::move(bad));
  return r;
}

TEST(Report, TextHasOneLinePerCheckAndNoControlBytes) {
  Report r = Sample();
  EXPECT_EQ(FormatText(r),
            "ok    webcam.module     loaded\n"
            "warn  discovery.listen  heard \"Cam?[2J\xff\"\n"
            "                        fix: corvane --connect HOST:PORT\n"
            "                        likely causes:\n"
            "                          1. a firewall\n"
            "2 checks: 0 failed, 1 warned\n");
  EXPECT_FALSE(r.Failed());
  r.checks[0].level = Level::kFail;
  EXPECT_TRUE(r.Failed());
  EXPECT_EQ(r.Worst(), Level::kFail);
}

TEST(Report, JsonIsOneDocumentEvenWithBytesThatAreNotUtf8) {
  const std::string out = FormatJson(Sample(), "1.2.3");
  ASSERT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1);  // one line
  auto doc = nlohmann::json::parse(out);
  EXPECT_EQ(doc["version"], "1.2.3");
  EXPECT_EQ(doc["status"], "warn");
  ASSERT_EQ(doc["checks"].size(), 2u);
  EXPECT_EQ(doc["checks"][1]["name"], "discovery.listen");
  EXPECT_EQ(doc["checks"][1]["status"], "warn");
  EXPECT_EQ(doc["checks"][1]["fix"], "corvane --connect HOST:PORT");
  EXPECT_EQ(doc["checks"][1]["notes"][1], "  1. a firewall");
  EXPECT_EQ(doc["checks"][1]["data"]["names"][0], "Cam\x1b[2J\xef\xbf\xbd");
}

}  // namespace
}  // namespace corvane::doctor
