// The words that only describe the launcher (--help, -h, --version): answered before start-up
// loads keys or chooses a folder, so they work from anywhere and change nothing. Main thread.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "launcher/cmd/vylauncher/config.h"

namespace vy::app {

// The usage text of --help and -h.
[[nodiscard]] std::string usageText();
// The text of --version: the launcher's version, its channel and the build type.
[[nodiscard]] std::string versionText(const Config& config);

// When the first argument (after a leading "--console") is one of the words, prints its text
// to out and gives the exit status 0, or 1 with "cannot write to standard output: <reason>"
// on err when the text could not be written; otherwise nothing happens and none is given.
[[nodiscard]] std::optional<int> answerInfoWord(const std::vector<std::string>& args, const Config& config,
                                                std::FILE* out, std::FILE* err);

}  // namespace vy::app
