// The journey's build of the program names the journey's development site as its
// default site, as a shard's build names the shard's: the uninstall entry and the
// shortcuts carry no site of their own.
#include "app/texts.h"

namespace tarnok::app {

const char* defaultSite() { return TARNOK_JOURNEY_SITE; }

}  // namespace tarnok::app
