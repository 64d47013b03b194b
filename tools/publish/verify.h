// tarnok-publish verify: a release folder checked as an updater will check it, before
// it is uploaded: the envelope against the release key, the manifest's rules, every
// blob against its record, every patch by rebuilding its file where the earlier
// content is at hand.
#pragma once

#include <filesystem>
#include <ostream>
#include <vector>

#include "release/release.h"

namespace tarnok::publish {

struct VerifyInput {
  std::filesystem::path dir;
  release::Keys keys;  // the updater's key slots
  // Earlier release folders, where the earlier content a patch starts from may be; their
  // manifests give its length.
  std::vector<std::filesystem::path> previous;
};

// Writes one line per problem and a summary to out, progress to `progress`; returns
// the number of problems.
int verifyFolder(const VerifyInput& in, std::ostream& out, std::ostream& progress, bool terminal);

}  // namespace tarnok::publish
