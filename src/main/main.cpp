// quillon-executor: the local worker that carries out the work an Odoo server delegates to it.
#include <string>
#include <vector>

#include "main/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quillon::run_main(args);
}
