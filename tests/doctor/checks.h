// Test helper shared by the doctor's tests: one check of a report, by name.
#pragma once

#include <string>
#include <vector>

#include "doctor/report.h"

namespace corvane::doctor {

// The check called name, or null when the report has none.
inline const Check* Find(const std::vector<Check>& checks, const std::string& name) {
  for (const Check& c : checks) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace corvane::doctor
