#include "app/texts.h"

#include <cerrno>
#include <cstdio>

#include "app/failures.h"
#include "engine/root.h"

namespace tarnok::app {

namespace {

bool permissionDenied(const Error& err) {
#ifdef _WIN32
  if (auto code = err.osError(); code && *code == 5) return true;  // ERROR_ACCESS_DENIED
#endif
  auto code = err.errnoError();
  return code && (*code == EACCES || *code == EPERM);
}

}  // namespace

std::string friendly(const Error& err) {
  if (!err) return "";
  if (auto path = inUsePath(err))
    return "Hra (nebo jiný program) má otevřený soubor " + *path + ". Zavři hru a klikni na Zkusit znovu.";
  if (isSiteCode(err, "no_release")) return "Tým ještě nevydal soubory pro nový updater. Zkus to později.";
  if (isSiteCode(err, "slow_down")) return "Web teď odmítá další stahování (limit). Zkus to prosím za chvíli.";
  if (diskFull(err))
    return "Na disku došlo místo. Uvolni místo a dej Zkusit znovu, stažené soubory se znovu nestahují.";
  if (isNoSpace(err)) return err.text();
  if (auto* link = err.as<engine::ErrLinkedFolder>()) return engine::linkedFolderText(link->part);
  if (permissionDenied(err))
    return "Windows nedovolil zápis do složky hry. Spusť znovu TarnokSetup.exe, opraví práva složky.";
  const std::string& t = err.text();
  return t.size() > 300 ? t.substr(0, 300) : t;
}

std::string mb(int64_t bytes) {
  char buf[64];
  if (bytes >= 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    for (char* p = buf; *p; p++)
      if (*p == '.') *p = ',';
  } else {
    int64_t kb = bytes <= 0 ? 0 : (bytes + 1023) / 1024;
    std::snprintf(buf, sizeof buf, "%lld kB", static_cast<long long>(kb));
  }
  return buf;
}

std::string plural(int64_t count) {
  if (count == 1) return "soubor";
  if (count >= 2 && count <= 4) return "soubory";
  return "souborů";
}

std::string defaultSiteHost() {
  std::string site = defaultSite();
  auto start = site.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = site.find_first_of(":/", start);
  return site.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace tarnok::app
