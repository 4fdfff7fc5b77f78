// The command-line flag syntax shared by corvane and corvane-send: -name value, -name=value,
// --name value, --name=value; a boolean flag is switched on by its bare name and takes only an
// attached =true/=false; the flags end at the first word that is not one or after a lone "--".
// Words after the flags are refused ("unexpected argument") unless the set takes arguments, so
// a stray word never silently hides the flags that follow it. -h and --help ask for the usage
// unless a flag of that name is registered. Targets and setters are borrowed: they must outlive
// every Parse call. One thread uses a FlagSet at a time.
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

  // What the usage shows for a registered flag: the word standing for its value, and the
  // default, for a flag whose target starts empty so that a later merge can tell it was not
  // given, while the value that applies comes from elsewhere.
  void SetValueName(const std::string& name, std::string value_name);
  void SetDefaultText(const std::string& name, std::string text);
  // The usage's first lines (default "Usage of PROGRAM:") and lines after the flags.
  void SetUsageHead(std::string text) { head_ = std::move(text); }
  void SetUsageTail(std::string text) { tail_ = std::move(text); }
  // Words after the flags are handed back in ParseResult::rest rather than refused.
  void TakeArguments() { takes_arguments_ = true; }

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;              // kError: the line to print before the usage
    std::vector<std::string> rest;  // arguments after the flags
  };
  ParseResult Parse(const std::vector<std::string>& args);

  // The usage listing: the head, every flag in name order (two dashes) with its value, help text
  // and any default, then the tail.
  std::string Usage() const;
  // For a parse that did not end kOk: after -h the usage on standard output, exit status 0;
  // after an error its line and the usage on standard error, in one write, exit status 2.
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
  Flag* FindMutable(const std::string& name);

  std::string program_;
  std::string head_, tail_;
  bool takes_arguments_ = false;
  std::vector<Flag> flags_;
};

}  // namespace corvane::base
