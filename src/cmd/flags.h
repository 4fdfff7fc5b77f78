// The command-line flag syntax: -name value, -name=value, --name value, --name=value; a boolean
// flag is switched on by its bare name and takes only an attached =true/=false; parsing stops
// at the first non-flag argument or after a lone "--". Used once by the entry point.
#pragma once

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/result.h"

namespace corvane::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string* target, std::string name, std::string help);
  void Bool(bool* target, std::string name, std::string help);
  void Duration(base::Duration* target, std::string name, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;                // kError: the line to print before the usage
    std::vector<std::string> rest;    // arguments after the flags
  };
  ParseResult Parse(const std::vector<std::string>& args);

  // The usage listing: every flag with its value type, help text and any non-empty default.
  std::string Usage() const;

 private:
  enum class Type { kString, kBool, kDuration };
  struct Flag {
    std::string name;
    std::string help;
    Type type;
    void* target;
    std::string def;  // default as text, empty when zero
  };
  const Flag* Find(const std::string& name) const;
  base::Status Set(const Flag& f, const std::string& value);

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace corvane::cmd
