/*
 * Keeps a table of command-line flags, parses words against it and prints it as usage text. Each
 * typed Add function reduces its flag to a setter that converts the text and writes the target, so
 * Parse needs no knowledge of types. Setters run as soon as their flag is met, so flags ahead of a
 * bad one have already changed their targets. An empty value_name marks a boolean throughout.
 * After a Parse that did not end kOk, ReportNotOk prints the result and gives the exit status.
 */
#include "base/flags.h"

#include <algorithm>
#include <cstdio>

#include "base/quote.h"

namespace corvane::base {
namespace {

// Boolean spellings accepted after "=".
int ParseBool(const std::string& v) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (v == t) return 1;
  }
  for (const char* f : kFalse) {
    if (v == f) return 0;
  }
  // Case is compared exactly, so "yes" and "tRUE" end here and AddBool's setter reports them.
  return -1;
}

}  // namespace

void FlagSet::Add(Flag flag) { flags_.push_back(std::move(flag)); }

void FlagSet::AddString(std::string* target, std::string name, std::string help) {
  // Captured at registration, since Parse overwrites the target; an empty string shows no default.
  std::string def = target->empty() ? "" : Quote(*target);
  Add({std::move(name), "string", std::move(help), std::move(def), [target](const std::string& v) {
         *target = v;
         return Ok();
       }});
}

void FlagSet::AddBool(bool* target, std::string name, std::string help) {
  // name is copied rather than moved because the setter, initialised after it, captures name for
  // its error text.
  Add({name, "", std::move(help), *target ? "true" : "",
       [target, name](const std::string& v) -> Status {
         int b = ParseBool(v);
         if (b < 0) {
           return Error("invalid value " + Quote(v) + " for --" + name + ": want true or false");
         }
         *target = b == 1;
         return Ok();
       }});
}

void FlagSet::AddDuration(Duration* target, std::string name, std::string help) {
  // A zero duration shows no default.
  std::string def = target->count() != 0 ? FormatDuration(*target) : "";
  Add({name, "duration", std::move(help), std::move(def),
       [target, name](const std::string& v) -> Status {
         Result<Duration> d = ParseDuration(v);
         if (!d.ok())
           return Error("invalid value " + Quote(v) + " for --" + name + ": " + d.error().text());
         *target = *d;
         return Ok();
       }});
}

void FlagSet::AddValue(std::string name, std::string value_name, std::string help, Setter set) {
  // An empty value name would make the flag parse as a boolean.
  if (value_name.empty()) value_name = "value";
  Add({std::move(name), std::move(value_name), std::move(help), "", std::move(set)});
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  // The first registered flag wins if two share a name. The pointer is into flags_, so a later Add
  // may invalidate it.
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Flag* FlagSet::FindMutable(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::SetValueName(const std::string& name, std::string value_name) {
  // A boolean flag keeps its empty value name: that is what makes it one.
  if (Flag* f = FindMutable(name); f != nullptr && !f->value_name.empty()) {
    f->value_name = std::move(value_name);
  }
}

void FlagSet::SetDefaultText(const std::string& name, std::string text) {
  // A name that was never registered is ignored silently.
  if (Flag* f = FindMutable(name); f != nullptr) f->default_text = std::move(text);
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  auto error = [&](std::string msg) {
    r.outcome = Outcome::kError;
    r.error = std::move(msg);
    return r;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone and non-flags end the flags
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Refuses "---x" and "--=x", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return error("bad option syntax: " + arg);
    }
    // From here i points at the word after the flag, where a separate value is read.
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first "=" splits, so --name=a=b gives "a=b". "--name=" counts as having a value, an
    // empty one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* f = Find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        r.outcome = Outcome::kHelp;
        return r;
      }
      return error("unknown option --" + name);
    }
    if (f->value_name.empty()) {
      // A bare boolean leaves the next word alone: in "--name false", "false" is the word that
      // ends the flags.
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i >= args.size()) return error("option --" + name + " needs a value");
      // Taken as it stands, even with a leading dash: "--name -x" gives the value "-x" when name
      // wants one.
      value = args[i++];
    }
    if (Status st = f->set(value); !st.ok()) return error(st.error().text());
  }
  // i is at the first word not consumed, which is past a "--" that ended the flags.
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (!takes_arguments_ && !r.rest.empty()) {
    // Escaped: the word may hold anything a shell can pass.
    return error("unexpected argument " + Quote(r.rest.front()));
  }
  return r;
}

int FlagSet::ReportNotOk(const ParseResult& parsed) const {
  if (parsed.outcome == Outcome::kHelp) {
    const std::string usage = Usage();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // Every outcome but kHelp lands here, kOk included, so callers must test for kOk first.
  const std::string out = parsed.error + "\n" + Usage();
  std::fwrite(out.data(), 1, out.size(), stderr);
  return 2;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorting pointers leaves flags_ itself in registration order, which Find relies on for
  // duplicates.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = head_.empty() ? "Usage of " + program_ + ":\n" : head_;
  for (const Flag* f : sorted) {
    out += "  --" + f->name;
    if (!f->value_name.empty()) out += " " + f->value_name;
    out += "\n      " + f->help;
    if (!f->default_text.empty()) out += " (default " + f->default_text + ")";
    out += "\n";
  }
  return out + tail_;
}

}  // namespace corvane::base
