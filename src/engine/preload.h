// The next release fetched before its day: its new contents wait in the pre-load folder
// (".tarnok-preload", laid out like the staging folder) while the installed release
// stays as it is, and on the day they move into the staging folder, each checked
// against the day's signed release first.
//
// Nothing here touches a game file or the state file: a pre-load killed at any moment
// leaves the game playable and resumes at the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "engine/fetch.h"
#include "engine/plan.h"
#include "engine/state.h"
#include "release/release.h"

namespace tarnok::engine {

// What the pre-load of rel's next release still has to fetch: each content of the next
// files for the platform that the current release does not have and the pre-load folder
// does not hold yet (judged by the record written once it was checked and flushed; it
// is checked again before use), with a patch from the installed file of the same path
// where one is listed. Empty when rel announces no next release.
// waiting, when given, receives how many contents wait for the day because something
// planted under their names could not be removed.
Plan PlanPreload(const std::filesystem::path& dir, const release::Release& rel, const State& st,
                 std::string_view platform, int* waiting = nullptr);
// The part of plan that fits in free bytes beside the usual margin, largest contents
// first; what is left out waits for the day.
Plan FitPreload(const Plan& plan, int64_t free);

// Whether the pre-loaded content of f is complete: its record matches the file.
bool PreloadRecorded(const Root& root, const release::File& f);
// Writes the record that vouches for the pre-loaded content of f, open as raw, once it
// has passed its SHA-256 check and been flushed (flushed itself before its rename).
Status RecordPreloaded(const Root& root, const release::File& f, const OpenFile& raw);

// Deletes from the pre-load folder whatever rel's next release no longer lists (the
// folder as a whole when it lists nothing). Never fails; what cannot go stays.
void ClearStalePreload(const std::filesystem::path& dir, const release::Release& rel, std::string_view platform);

// Moves the pre-loaded contents that plan needs into the staging folder: a finished one
// only once its length and SHA-256 match (one that does not is deleted and fetched as
// usual), a partial download with its record of who sent it. A large content stays open
// in held, where no one else may write it, so that Apply moves it into place unread.
// plan.ZBytes loses what no longer has to be downloaded. Returns how many of plan.Need's
// files were served so.
int AdoptPreloaded(const std::filesystem::path& dir, Plan& plan, HeldContent* held = nullptr);

}  // namespace tarnok::engine
