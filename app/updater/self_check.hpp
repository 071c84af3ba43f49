#pragma once

// The new program's self-check before it replaces the running one: it is run
// as "<program> --version" and must end well and name its version within a
// short time, or the old program stays.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvan::updater {

// Why the program failed its check: it could not be started, did not end
// in time (it is then killed), ended with another status or by a signal, or
// did not print `version` as one of the words of its output ("v" before it
// allowed).
std::expected<void, std::string> run_self_check(const std::filesystem::path& program,
                                                std::string_view version,
                                                std::chrono::milliseconds time_limit);

// True when one white-space separated word of the output is the version.
bool output_names_version(std::string_view output, std::string_view version);

} // namespace orvan::updater
