// Finding what the game folder already holds of the files an update downloads: identical
// files under other paths and, for files with a piece index, the pieces of their current
// versions. Runs on the caller's thread with a few helper threads of its own.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "launcher/core/release/release.h"
#include "launcher/core/source/fetcher.h"
#include "launcher/core/store/delta_download.h"
#include "launcher/core/store/plan.h"

namespace vy::core {

// Fills plan.Local (one entry for each file of plan.Download) and plan.Reused. An identical
// file is one of release that the plan found current, or one of previous (the release the
// folder was last updated to) that release no longer lists and whose hash the folder's hash
// cache still vouches for. A file with a piece index and no identical file gets its pieces
// surveyed (its index fetched through source), while the indexes of the surveys kept stay
// within indexBudget bytes; past it a file is downloaded whole. A plan with nothing to reuse
// keeps Reused at 0, and Local stays empty when no file has an index or a copy.
void findLocalSources(std::string_view root, const Release& release, const std::vector<File>* previous, Plan& plan,
                      fetcher& source, std::stop_token stop = {}, std::int64_t indexBudget = kSurveyedIndexBudget);

}  // namespace vy::core
