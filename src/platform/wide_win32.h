// Text between our UTF-8 strings and the Windows API: conversion from and to UTF-16, the
// environment, the system's error messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// An environment variable as UTF-16; absent when it is not set.
std::optional<std::wstring> wide_environment_variable(const std::wstring& name);

// The system's description of an error code (from `module`'s messages too, when given),
// without its trailing line break and full stop; empty when there is none.
std::string windows_message(unsigned long code, void* module = nullptr);

}  // namespace quillon
