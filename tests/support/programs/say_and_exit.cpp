// A tiny program for the tests of external actions on every platform: writes its first
// argument to standard error and exits with the number in its second (default 1).
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc > 1) std::fputs(argv[1], stderr);
  return argc > 2 ? std::atoi(argv[2]) : 1;
}
