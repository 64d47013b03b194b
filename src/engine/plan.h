// The update plan: what in a game folder differs from a verified release, and the
// small file checks the later steps share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "engine/root.h"
#include "engine/state.h"
#include "release/release.h"

namespace tarnok::engine {

// Progress of a phase: bytes done of total, and the release path being worked on.
// May be called from several threads at once; an empty function reports nothing.
using Progress = std::function<void(int64_t done, int64_t total, const std::string& name)>;

// The staging folder's usual name. Every user may write the game folder, so another one
// may plant an entry of that name the player cannot remove (under Wine, any Unix link):
// a pass then stages in a fresh folder of its own (PickStaging).
inline constexpr std::string_view kStagingBase = ".tarnok-update";
// The staging folder this process works in: kStagingBase, or the fresh folder that
// PickStaging chose. It changes only there, at the start of a pass, so a name read once
// stays valid for the process's lifetime.
std::string_view Staging();
// Whether a name in the game folder is one of the updater's own folders: the staging
// folder under any name a pass may have given it, or the pre-load.
bool OwnFolder(std::string_view name);
// Before a pass writes anything to stage: removes what an earlier fallback left, tidies
// the usual staging folder (TidyOwnFolder) and, when something there cannot be removed,
// switches this process to a fresh staging folder.
void PickStaging(const std::filesystem::path& dir);
// Removes the staging folder under every name a pass may have given it.
Status removeStagingFolders(const Root& root);
// Makes the updater's own folder area hold only what the updater puts there: folders of
// files. An entry of another kind (a file where the folder or a hash folder belongs, a
// folder or a link where a file belongs) is removed as itself, never followed; false
// when one could not be removed.
bool TidyOwnFolder(const Root& root, std::string_view area);
// The next release's contents fetched before its day, laid out like the staging folder.
inline constexpr std::string_view kPreload = ".tarnok-preload";

// A patch chosen for a needed file: the file at Path now holds the patch's source.
struct PatchChoice {
  release::Patch Patch;
  std::string Path;  // release path of the installed file the patch starts from
  int64_t Size = 0;  // its length when planned
};

struct Plan {
  std::vector<release::File> Need;    // to fetch and put in place
  std::vector<std::string> Remove;    // release's remove paths that exist
  int Unchanged = 0;                  // selected files that need nothing
  int64_t ZBytes = 0;                 // compressed bytes still to download
  int64_t Bytes = 0;                  // sum of Size over Need
  std::vector<std::string> Modified;  // files changed since we put them in place
  std::map<std::string, PatchChoice> Patches;  // by the needed content's sha256
  int Preloaded = 0;                  // files of Need whose content was fetched before its day
  // Contents of Need the player holds already in another installed file (by sha256: its
  // release path), copied instead of downloaded; ZBytes leaves them out.
  std::map<std::string, std::string> Local;
  int Copied = 0;  // files of Need served from Local (set once copied)
};

struct Listings;

// Compares the folder with the release. `state` gets the entries of hashed files and
// the seeds found present (in memory only). A repair pass trusts no recorded entry.
// Listings made a moment earlier may stand in for listing the folders again.
Result<Plan> MakePlan(const Cancel& cancel, const std::filesystem::path& dir, const release::Release& rel,
                      State& state, std::string_view platform, bool repair, const Progress& progress,
                      Listings* earlier = nullptr);

// What fetching f downloads: its patch's compressed length when one was chosen.
int64_t downloadSize(const Plan& plan, const release::File& f);

// SHA-256 of a regular file as 64 lower-case hexadecimal digits; perChunk gets the
// length of each piece read.
Result<std::string> hashFile(const Root& root, std::string_view name,
                             const std::function<void(int64_t)>& perChunk = {});
// Opens a regular file for reading; anything else is "<name> není obyčejný soubor".
Result<OpenFile> openRegular(const Root& root, std::string_view name);
// True when name is a regular file with exactly the size and hash of f.
bool verified(const Root& root, std::string_view name, const release::File& f);
// The same for a file already open, read from its current position.
bool matches(OpenFile& file, const release::File& f);
// True when the unpacked content of f's blob is complete in the staging folder (or in
// the folder `area` laid out like it).
bool rawReady(const Root& root, const release::File& f, std::string_view area = Staging());

// A buffer of at least n bytes that stays with the calling thread, one per slot (0 or
// 1). A fresh buffer for every file costs a page fault per 4 KiB, and under Wine that
// was most of the time a copy of a file of a few hundred KiB took.
char* scratch(int slot, size_t n);

// Staging names of a blob: in a sub-folder named by the first two digits of its hash.
std::string stagingName(std::string_view sha, std::string_view suffix, std::string_view area = Staging());
// The name an earlier version gave the same file, directly in the staging folder.
std::string flatStagingName(std::string_view sha, std::string_view suffix);

}  // namespace tarnok::engine
