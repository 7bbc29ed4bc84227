#pragma once

namespace halvet_mordane::cli {

// Parses the command line and runs the chosen role; returns the exit status.
int run(int argc, char** argv);

}  // namespace halvet_mordane::cli
