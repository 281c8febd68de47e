// The demo server's console: whole lines on standard output, flushed at once, one writer at
// a time (the HTTP handlers run on several threads).
#pragma once

#include <string>

void say(const std::string& text);
