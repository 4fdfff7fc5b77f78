/*
 * Matches arguments against registered flags and writes each value straight through the flag's
 * target pointer. Registration comes first and reads the default from the target, which must hold
 * it by then and must outlive Parse. Parse looks the flag up by name, settles on a value text and
 * hands it to Set, which converts it by type. After an error, the targets of earlier flags keep
 * their new values.
 */
#include "cmd/flags.h"

#include <algorithm>

#include "base/quote.h"

namespace corvane::cmd {

void FlagSet::String(std::string* target, std::string name, std::string help) {
  flags_.push_back({std::move(name), std::move(help), Type::kString, target, *target});
}

void FlagSet::Bool(bool* target, std::string name, std::string help) {
  // A false default is kept as empty text, so Usage prints no default for it.
  flags_.push_back({std::move(name), std::move(help), Type::kBool, target, *target ? "true" : ""});
}

void FlagSet::Duration(base::Duration* target, std::string name, std::string help) {
  std::string def = target->count() != 0 ? base::FormatDuration(*target) : "";
  flags_.push_back({std::move(name), std::move(help), Type::kDuration, target, def});
}

// Of two flags with one name, the first registered wins. The pointer goes into flags_ and is good
// only until another flag is added.
const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

// Boolean spellings accepted after "=".
int ParseBool(const std::string& v) {
  // Matching is exact: tRUE, or the empty value of -name=, gives -1, which Set turns into an
  // error.
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (v == t) return 1;
  }
  for (const char* f : kFalse) {
    if (v == f) return 0;
  }
  return -1;
}

}  // namespace

base::Status FlagSet::Set(const Flag& f, const std::string& value) {
  // type is the only record of what target points to, so each cast must match the method that
  // registered the flag.
  switch (f.type) {
    case Type::kString:
      *static_cast<std::string*>(f.target) = value;
      return base::Ok();
    case Type::kBool: {
      int b = ParseBool(value);
      if (b < 0) {
        return base::Error("invalid boolean value " + base::Quote(value) + " for -" + f.name +
                           ": parse error");
      }
      *static_cast<bool*>(f.target) = b == 1;
      return base::Ok();
    }
    case Type::kDuration: {
      auto d = base::ParseDuration(value);
      if (!d.ok()) {
        return base::Error("invalid value " + base::Quote(value) + " for flag -" + f.name +
                           ": parse error");
      }
      *static_cast<base::Duration*>(f.target) = *d;
      return base::Ok();
    }
  }
  return base::Ok();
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
    // Catches ---x, which leaves -x here, and -=x, which leaves =x.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return error("bad flag syntax: " + arg);
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first = splits: -a=b=c gives a the value b=c.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* f = Find(name);
    if (f == nullptr) {
      // Tested after the lookup, so a registered help or h flag takes precedence.
      if (name == "help" || name == "h") {
        r.outcome = Outcome::kHelp;
        return r;
      }
      return error("flag provided but not defined: -" + name);
    }
    // A bare boolean leaves the next argument alone: in -v false, v becomes true and false ends
    // the flags.
    if (f->type == Type::kBool) {
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i >= args.size()) return error("flag needs an argument: -" + name);
      // Taken even with a leading dash: for a string flag o, -o -x stores -x.
      value = args[i++];
    }
    if (auto st = Set(*f, value); !st.ok()) return error(st.error().text());
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  // Sorting pointers leaves flags_ in registration order.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    switch (f->type) {
      case Type::kString: out += " string"; break;
      case Type::kDuration: out += " duration"; break;
      case Type::kBool: break;
    }
    out += "\n    \t" + f->help;
    if (!f->def.empty()) {
      out += f->type == Type::kString ? " (default " + base::Quote(f->def) + ")"
                                      : " (default " + f->def + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace corvane::cmd
