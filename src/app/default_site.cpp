// The build's default web site, alone in its own library: an executable that must talk
// to another default site (the end-to-end journey's development site) links its own
// definition first, and this one is then never pulled in.
#include "app/texts.h"

namespace tarnok::app {

const char* defaultSite() { return TARNOK_DEFAULT_SITE; }

}  // namespace tarnok::app
