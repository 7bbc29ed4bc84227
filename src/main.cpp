/*
 * Passes the whole command line to `cli::run`, whose result becomes the exit status.
 */
#include "halvet_mordane/cli/cli.h"

int main(int argc, char** argv) {
  return halvet_mordane::cli::run(argc, argv);
}
