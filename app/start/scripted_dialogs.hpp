#pragma once

// File dialogs answered by a script, for the end-to-end test of a build with
// the tests (the program takes "--dialog-answers=FILE" only there): a
// native dialog cannot be driven through the pages' automation.

#include "shell/file_dialogs.hpp"

#include <filesystem>

namespace orvan::start {

// Each dialog takes the first line of the file and removes it: the chosen
// paths separated by tabs; an empty line, or no line, is a cancel.
class ScriptedDialogs final : public shell::DialogProvider {
public:
    explicit ScriptedDialogs(std::filesystem::path answers) : answers_(std::move(answers)) {}
    void open(const shell::DialogRequest& request, GtkWindow* parent, Done done) override;

private:
    std::filesystem::path answers_;
};

} // namespace orvan::start
