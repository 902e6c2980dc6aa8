// The simulated docker's command line: one function per subcommand behind a
// table, over the docker model.
#pragma once

#include <string>
#include <vector>

#include "shell_commands.h"

namespace korven::devsim {

// "docker ..." as the shell runs it; refuses anyone but root.
int RunDocker(const std::vector<std::string>& argv, CommandEnv& env);

}  // namespace korven::devsim
