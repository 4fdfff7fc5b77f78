// The command-line flag syntax shared by corvane and corvane-send: -name value, -name=value,
// --name value, --name=value; a boolean flag is switched on by its bare name and takes only an
// attached =true/=false; parsing stops at the first non-flag argument or after a lone "--".
// -h and --help ask for the usage unless a flag of that name is registered. Targets and setters
// are borrowed: they must outlive every Parse call. One thread uses a FlagSet at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/result.h"

namespace corvane::base {

class FlagSet {
 public:
  // Takes a flag's value text; an error's text is the whole line the user sees.
  using Setter = std::function<Status(const std::string& value)>;

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The value the target holds now is the default the usage shows.
  void AddString(std::string* target, std::string name, std::string help);
  void AddBool(bool* target, std::string name, std::string help);
  void AddDuration(Duration* target, std::string name, std::string help);
  // A flag with a value of the caller's own form, checked by set; the usage shows value_name
  // after the flag's name and no default.
  void AddValue(std::string name, std::string value_name, std::string help, Setter set);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;              // kError: the line to print before the usage
    std::vector<std::string> rest;  // arguments after the flags
  };
  ParseResult Parse(const std::vector<std::string>& args);

  // The usage listing: every flag in name order with its value type, help text and any
  // non-empty default.
  std::string Usage() const;
  // For a parse that did not end kOk: writes its error line (if any) and the usage to standard
  // error, in one write, and returns the exit status (0 after -h, 2 after an error).
  int ReportNotOk(const ParseResult& parsed) const;

 private:
  struct Flag {
    std::string name;
    std::string value_name;  // empty for a boolean flag
    std::string help;
    std::string default_text;  // as the usage shows it, empty when there is none
    Setter set;
  };
  void Add(Flag flag);
  const Flag* Find(const std::string& name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace corvane::base
