/*
 * Turns errors, sizes and counts into the Czech text that the player reads. friendly tries the
 * known causes in a fixed order and the first match wins; an error that matches none shows its own
 * text. The network and permission checks search the chain of causes, so context wrapped around an
 * error does not hide the number underneath.
 */
#include "app/texts.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <optional>

#include "app/failures.h"
#include "app/os.h"
#include "base/strings.h"
#include "client/client.h"
#include "engine/root.h"

namespace tarnok::app {

namespace {

// On Windows the system's code and the C library's errno are separate kinds of number, so both are
// asked; elsewhere errno alone decides.
bool permissionDenied(const Error& err) {
#ifdef _WIN32
  if (auto code = err.osError(); code && *code == 5) return true;  // ERROR_ACCESS_DENIED
#endif
  auto code = err.errnoError();
  return code && (*code == EACCES || *code == EPERM);
}

}  // namespace

namespace {

// What a player can do about the common failures of the network stack; the log keeps
// the stack's own English words, the window ends with its number.
struct NetworkText {
  // The list does not own its numbers; they live as long as kNetwork because the table is
  // initialised directly at namespace scope.
  std::initializer_list<long> codes;
  const char* text;
};
// Codes in one row share one piece of advice. A WinHTTP code without a row, such as 12152, falls
// through to the later checks in friendly.
const NetworkText kNetwork[] = {
    {{12029, 12030, 12031},
     "Spojení se serverem se nepodařilo navázat nebo se přerušilo. Zkontroluj připojení k internetu a firewall a dej "
     "Zkusit znovu."},
    {{12007}, "Název serveru se nepodařilo najít. Zkontroluj připojení k internetu a dej Zkusit znovu."},
    {{12002}, "Server neodpověděl včas. Zkontroluj připojení k internetu a dej Zkusit znovu."},
    {{12175, 12157, 12037, 12038, 12044, 12045, 12169, 12179},
     "Zabezpečené spojení (HTTPS) se nepodařilo ověřit. Zkontroluj datum a čas v počítači, případně antivirus, "
     "který kontroluje HTTPS, a dej Zkusit znovu."},
    {{12166, 12167, 12178, 12180},
     "Nastavení proxy serveru se nepodařilo použít. Zkontroluj nastavení proxy ve Windows a dej Zkusit znovu."},
};

// The WinHTTP error number anywhere in the chain.
std::optional<long> networkCode(const Error& err) {
  // osError() returns only the first system code it meets, so the walk asks again from each cause.
  // That finds a WinHTTP number lying beneath another system code. Both bounds are exclusive:
  // 12001 to 12199 count.
  for (Error e = err; e; e = e.cause())
    if (auto c = e.osError(); c && *c > 12000 && *c < 12200) return c;
  return std::nullopt;
}

}  // namespace

// The order matters: a network code anywhere in the chain wins over the file and disk checks, and
// the plain permission text comes last before the error's own words.
std::string friendly(const Error& err) {
  if (!err) return "";
  if (auto code = networkCode(err))
    for (const auto& n : kNetwork)
      for (long c : n.codes)
        if (c == *code) return cat(n.text, " (WinHTTP ", c, ")");
  if (err.is(client::ErrProxyRefused))
    return "Proxy server odmítl spojení, chce přihlášení. Zkontroluj nastavení proxy ve Windows a dej Zkusit znovu. "
           "(HTTP 407)";
  if (auto path = inUsePath(err))
    return "Hra (nebo jiný program) má otevřený soubor " + *path + ". Zavři hru a klikni na Zkusit znovu.";
  if (isSiteCode(err, "no_release")) return "Tým ještě nevydal soubory pro nový updater. Zkus to později.";
  if (isSiteCode(err, "slow_down")) return "Web teď odmítá další stahování (limit). Zkus to prosím za chvíli.";
  if (diskFull(err))
    return "Na disku došlo místo. Uvolni místo a dej Zkusit znovu, stažené soubory se znovu nestahují.";
  if (isNoSpace(err)) return err.text();
  if (auto* link = err.as<engine::ErrLinkedFolder>()) return engine::linkedFolderText(link->part);
  if (auto* link = err.as<engine::ErrLinkInside>()) return linkInsideText(link->part, !underWine());
  if (permissionDenied(err))
    return "Windows nedovolil zápis do složky hry. Spusť znovu TarnokSetup.exe, opraví práva složky.";
  const std::string& t = err.text();
  return t.size() > 300 ? t.substr(0, 300) : t;
}

std::string linkInsideText(const std::string& part, bool windows) {
  // Wine cannot delete a Unix link by its own name; on Windows it may belong to another
  // account.
  return cat("Složka ", part,
             " je odkaz (junction nebo symbolický odkaz) a updater přes ni nezapisuje. Smaž ten odkaz (ne složku, na "
             "kterou vede) a zkus to znovu",
             windows ? ", nebo požádej správce počítače." : ".");
}

// From 1048576 bytes up the size has one decimal, so 1572864 gives "1,5 MB". Below that it is
// rounded up to whole kB: 1 byte gives "1 kB", 1025 bytes give "2 kB". Zero and negative sizes
// give "0 kB".
std::string mb(int64_t bytes) {
  char buf[64];
  if (bytes >= 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    // Czech writes a decimal comma; if the C locale already printed one, nothing changes.
    for (char* p = buf; *p; p++)
      if (*p == '.') *p = ',';
  } else {
    int64_t kb = bytes <= 0 ? 0 : (bytes + 1023) / 1024;
    std::snprintf(buf, sizeof buf, "%lld kB", static_cast<long long>(kb));
  }
  return buf;
}

// Czech has one form for 1, one for 2 to 4 and one for the rest, which includes 0 and also 22.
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
