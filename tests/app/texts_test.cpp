/*
 * Checks the Czech texts shown to the player: sizes, the word for files, and the sentences
 * friendly makes from errors. Errors are built the way callers would build them, often wrapped
 * with a step name, and friendly must still find the number or sentinel inside. Numbers are told
 * apart by kind, since an errno value and a Windows code can be equal yet mean different things.
 * Errors with no sentence of their own come back as their plain text, cut at 300 bytes.
 */
#include "app/texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "base/strings.h"
#include "client/client.h"
#include "engine/space.h"

namespace tarnok::app {
namespace {

// Below 1048576 bytes the size is rounded up to whole kB, so 1025 gives 2 kB and 1048575 gives
// 1024 kB. From there on it is MB with one rounded decimal and a comma: 1101005 / 1048576 is just
// over 1.05, hence 1,1. There is no step up to GB.
TEST(Texts, Mb) {
  struct {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 kB"},         {1, "1 kB"},           {1024, "1 kB"},           {1025, "2 kB"},
      {1048575, "1024 kB"}, {1048576, "1,0 MB"}, {1572864, "1,5 MB"},      {1073741824, "1024,0 MB"},
      {1101005, "1,1 MB"},
  };
  for (auto& c : cases) EXPECT_EQ(mb(c.bytes), c.want) << c.bytes;
}

// Czech has one form for 1, another for 2 to 4, and a third for the rest, including 0. The whole
// number decides, not its last digit, so 22 takes the same form as 5.
TEST(Texts, Plural) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {{0, "souborů"}, {1, "soubor"}, {2, "soubory"}, {3, "soubory"}, {4, "soubory"},
               {5, "souborů"}, {12, "souborů"}, {22, "souborů"}};
  for (auto& c : cases) EXPECT_EQ(plural(c.n), c.want) << c.n;
}

// The network stack's common failures read as a Czech sentence the player can act on,
// its number at the end; the error itself (and so the log) keeps the English words.
TEST(Texts, FriendlyNetworkFailures) {
  struct {
    long code;
    // Just the opening words are compared, because the sentence may go on before the number at its
    // end.
    const char* starts;
  } cases[] = {
      {12029, "Spojení se serverem se nepodařilo navázat"},
      {12030, "Spojení se serverem se nepodařilo navázat"},
      {12007, "Název serveru se nepodařilo najít."},
      {12002, "Server neodpověděl včas."},
      {12175, "Zabezpečené spojení (HTTPS) se nepodařilo ověřit."},
      {12045, "Zabezpečené spojení (HTTPS) se nepodařilo ověřit."},
      {12180, "Nastavení proxy serveru se nepodařilo použít."},
  };
  for (auto& c : cases) {
    // The code is given twice: inside the English words and as the number the error carries.
    Error e = Error::OS(cat("GET \"https://tarnok.example/x\": sending the request: some words (WinHTTP error ", c.code,
                            ")"),
                        c.code)
                  .Wrap("manifest");
    std::string got = friendly(e);
    EXPECT_TRUE(startsWith(got, c.starts)) << c.code << ": " << got;
    EXPECT_TRUE(endsWith(got, cat(" (WinHTTP ", c.code, ")"))) << got;
    EXPECT_NE(e.text().find("sending the request"), std::string::npos);
  }
  // An unknown number keeps the plain text.
  Error other = Error::OS("GET: something rare (WinHTTP error 12150)", 12150);
  EXPECT_EQ(friendly(other), other.text());
  // A refused proxy is known by its sentinel, even when wrapped, and ends with an HTTP status
  // instead of a WinHTTP number.
  EXPECT_TRUE(endsWith(friendly(client::ErrProxyRefused.Wrap("manifest")), "(HTTP 407)"));
}

TEST(Texts, FriendlyCutsUnknownErrorsAt300Bytes) {
  EXPECT_EQ(friendly(Error()), "");
  EXPECT_EQ(friendly(Error::New("short")), "short");
  // One-byte letters make 300 bytes equal to 300 characters here.
  std::string long400(400, 'x');
  EXPECT_EQ(friendly(Error::New(long400)), std::string(300, 'x'));
}

TEST(Texts, FriendlyRulesInOrder) {
#ifdef _WIN32
  // Error::OS takes the number of the running system, so the same two failures need different
  // values on Windows and elsewhere.
  const long diskFull = 112, denied = 5;
#else
  const long diskFull = ENOSPC, denied = EACCES;
#endif
  // 1610612736 bytes is 1.5 × 1024³, which the message shows as 1.5 GB needed against 0.0 GB free.
  // This text is already meant for the player, so friendly must return it unchanged and not swap
  // in the general disk-full sentence.
  Error noSpace = engine::noSpaceError(1610612736, 0, "C:\\");
  struct {
    Error err;
    std::string want;
  } cases[] = {
      {engine::inUseError("data/map0.mul").Wrap("apply"),
       "Hra (nebo jiný program) má otevřený soubor data/map0.mul. Zavři hru a klikni na Zkusit znovu."},
      {client::ErrNoRelease.Wrap("manifest"), "Tým ještě nevydal soubory pro nový updater. Zkus to později."},
      {client::ErrSlowDown, "Web teď odmítá další stahování (limit). Zkus to prosím za chvíli."},
      {Error::OS("write x: disk full", diskFull).Wrap("fetch"),
       "Na disku došlo místo. Uvolni místo a dej Zkusit znovu, stažené soubory se znovu nestahují."},
      {noSpace, noSpace.text()},
      {Error::OS("open x: denied", denied).Wrap("pass"),
       "Windows nedovolil zápis do složky hry. Spusť znovu TarnokSetup.exe, opraví práva složky."},
      {client::ErrInvalidToken, client::ErrInvalidToken.text()},
  };
  // The wrapped cases also show that prefixes such as "apply" or "fetch" do not reach the player
  // once a rule matches.
  for (auto& c : cases) EXPECT_EQ(friendly(c.err), c.want) << c.err.text();
  EXPECT_NE(noSpace.text().find("potřebuje 1.5 GB, volných je 0.0 GB"), std::string::npos) << noSpace.text();
}

TEST(Texts, FriendlyPermissionDeniedByNumberAndKind) {
  const std::string czech = "Windows nedovolil zápis do složky hry. Spusť znovu TarnokSetup.exe, opraví práva složky.";
  // errno values mean the same on every system; std::filesystem reports them on Windows too.
  EXPECT_EQ(friendly(Error::Errno("create x: Permission denied", EACCES).Wrap("pass")), czech);
  // A standard error_code brings its own category, so the permission error is recognised without
  // the caller naming the kind of number.
  EXPECT_EQ(friendly(Error::Code("create x", std::make_error_code(std::errc::permission_denied))), czech);
#ifdef _WIN32
  EXPECT_EQ(friendly(Error::OS("open x: Access is denied.", 5).Wrap("pass")), czech);
  // 13 as a Windows code is "invalid data", not a permission problem.
  EXPECT_EQ(friendly(Error::OS("read x: The data is invalid.", 13)), "read x: The data is invalid.");
#else
  // Outside Windows the system's numbers are errno values, so both ways of building the error lead
  // to the same sentence.
  EXPECT_EQ(friendly(Error::OS("open x: permission denied", EACCES).Wrap("pass")), czech);
#endif
}

}  // namespace
}  // namespace tarnok::app
