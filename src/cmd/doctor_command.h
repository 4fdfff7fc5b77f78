// `corvane doctor [options]`: the machine check as a subcommand of the entry point. Parses its
// own options, loads the configuration it checks against (a file that fails to load is itself
// reported), runs the checks and prints the report; returns the exit status: 0 when nothing
// failed, 1 otherwise, 2 for a bad command line.
#pragma once

#include <string>
#include <vector>

namespace corvane::cmd {

int RunDoctor(const std::vector<std::string>& args, const std::string& default_config_path);

}  // namespace corvane::cmd
