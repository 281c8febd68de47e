// The one translation unit that compiles toml++ in the cross build.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
