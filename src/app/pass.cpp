// The update pass: check the folder, sign in, fetch and verify the signed release,
// update the updater, compare the files, download and install what differs, report
// the outcome and show the ready view.
#include <chrono>
#include <cerrno>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#include <cstdlib>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <filesystem>

#include "app/controller.h"
#include "app/fetcher.h"
#include "app/os.h"
#include "app/pass.h"
#include "app/texts.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "engine/apply.h"
#include "engine/root.h"
#include "engine/fetch.h"
#include "engine/preload.h"
#include "engine/reuse.h"
#include "engine/space.h"
#include "engine/updater.h"
#include "tokens/tokens.h"

namespace tarnok::app {

namespace fs = std::filesystem;

std::string platform() {
  const char* p = std::getenv("TARNOK_PLATFORM");
  return p && *p ? p : "windows";
}

namespace {

constexpr auto kListingsFresh = std::chrono::seconds(2);

// Creates a new, empty file (never an existing one) and closes it, keeping the
// system's error number.
Status createProbe(const fs::path& p) {
#ifdef _WIN32
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    return Error::OS(cat("create ", pathToUTF8(p), ": Windows error ", code), static_cast<long>(code));
  }
  CloseHandle(h);
#else
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int code = errno;
    return Error::OS(cat("create ", pathToUTF8(p), ": ", std::generic_category().message(code)), code);
  }
  ::close(fd);
#endif
  return {};
}

}  // namespace

Status writable(const std::string& dir) {
  fs::path d = pathFromUTF8(dir);
  // The name only has to be unlikely to exist: the system's generator serves, without
  // seeding a cryptographic pool that a pass with nothing to do never needs.
  std::random_device device;
  uint8_t rnd[8];
  for (auto& b : rnd) b = static_cast<uint8_t>(device());
  const std::string name = ".tarnok-probe-" + hexLower(rnd, sizeof rnd);
  if (engine::linkedFoldersRefused()) {
    // With administrator rights the folder is made and probed through its handles only.
    auto root = engine::Root::Make(d);
    if (!root) return root.error();
    auto f = root->create(name, 0600);
    if (!f) return f.error();
    (void)f->close();
    return root->remove(name);
  }
  std::error_code ec;
  fs::create_directories(d, ec);
  if (ec) return Error::Code("create " + dir, ec);
  fs::path probe = d / name;
  TARNOK_TRY(createProbe(probe));
  fs::remove(probe, ec);
  if (ec) return Error::Code("remove " + pathToUTF8(probe), ec);
  return {};
}

bool helperAskDue(const std::string& asked) {
  auto t = parseRFC3339(asked);
  if (!t) return true;
  return nowUnix() - *t > 604800;
}

client::Report buildReport(const std::string& release, const std::string& result, const engine::Plan& plan,
                           Clock::time_point start, const Error& err) {
  client::Report r;
  r.Release = release;
  r.Result = result;
  // What the pass downloaded: contents fetched before the day, or copied from another
  // installed file, are not counted.
  r.Files = static_cast<int64_t>(plan.Need.size()) - plan.Preloaded - plan.Copied;
  r.Bytes = plan.ZBytes;
  r.Seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  if (err) r.Error = err.text();
  size_t n = std::min<size_t>(plan.Modified.size(), 50);
  r.Modified.assign(plan.Modified.begin(), plan.Modified.begin() + static_cast<long>(n));
  return r;
}

void Controller::report(const std::string& release, const std::string& result, const engine::Plan& plan,
                        Clock::time_point start, const Error& err) {
  client::Report r = buildReport(release, result, plan, start, err);
  // The report has its own limit: a quitting player must not wait for it, but a
  // cancelled pass still tells the site what happened.
  tarnok::Cancel limit = tarnok::Cancel().withTimeout(std::chrono::seconds(10));
  if (Status st = api_.Report(limit, r); !st) logLine("report: " + st.error().text());
}

Status Controller::pass(bool repair) {
  const std::string dir = view().Dir;
  const fs::path dirPath = pathFromUTF8(dir);
  const std::string host = defaultSiteHost();
  ready_.reset();
  set([](View& v) { v.Preload.clear(); });
  working("Kontroluji aktualizace", "Spojuji se s " + host + ".");
  // A game of thousands of files takes a while to read: the state, and every folder's
  // listing for the sweep of left-over temporary files (which the plan then takes over).
  // Both run on one thread beside the exchange with the web, which a third busy thread
  // would slow on a machine of two cores. The state's first members name the
  // installation and its release, so the manifest is asked for with them meanwhile; the
  // answer is used only if the whole state names the same. The sweep touches only
  // temporary files, and it has ended before this pass makes one.
  engine::Listings listed;
  std::promise<Result<engine::State>> loading;
  std::future<Result<engine::State>> loaded = loading.get_future();
  std::thread background([dirPath, &listed, &loading] {
    loading.set_value(engine::LoadState(dirPath));
    engine::SweepTemp(dirPath, &listed);
  });
  struct Joiner {
    std::thread& t;
    void operator()() {
      if (t.joinable()) t.join();
    }
    ~Joiner() { (*this)(); }
  } sweepDone{background};
  if (Status r = engine::RestoreUpdater(dirPath); !r) logLine("restore updater: " + r.error().text());

  const engine::StateHead head = engine::PeekState(dirPath);
  std::optional<Result<client::Manifest>> early;
  std::string earlyToken;
  if (engine::validInstallation(head.Installation)) {
    earlyToken = tokens::Load(site_, head.Installation);
    if (!earlyToken.empty()) {
      api_.Token = earlyToken;
      early.emplace(api_.Manifest(ctx_, head.Release));
    }
  }
  Result<engine::State> state = loaded.get();
  if (!state) {
    fail("Složku hry nejde přečíst", state.error(), false);
    return state.error();
  }
  engine::State st = std::move(*state);

  if (Status w = writable(dir); !w) {
    Error e = Error::Wrapped(dir + ": " + w.error().text() + ". Spusť znovu TarnokSetup.exe (opraví práva složky).",
                             w.error());
    fail("Do složky hry nejde zapisovat", e, gameInstalled());
    return e;
  }
  if (st.Fresh) {
    sweepDone();
    if (Status s = st.Save(dirPath); !s) {
      fail("Do složky hry nejde zapisovat", s.error(), false);
      return s.error();
    }
  }
  st.Fresh = false;

  // The token read for the head's installation serves when the whole state names it too.
  api_.Token = !earlyToken.empty() && st.Installation == head.Installation ? earlyToken
                                                                           : tokens::Load(site_, st.Installation);
  bool earlyHolds = early && st.Installation == head.Installation && st.Release == head.Release;
  Result<client::Manifest> man = Error::New("no attempt");
  for (int attempt = 1; attempt <= 2; attempt++) {
    if (api_.Token.empty()) {
      if (Status s = signIn(st); !s) return s.error();
      working("Kontroluji aktualizace", "Přihlášení hotové.");
    }
    if (attempt == 1 && earlyHolds) man = std::move(*early);
    else man = api_.Manifest(ctx_, st.Release);
    if (!man && man.error().is(client::ErrInvalidToken) && attempt == 1) {
      logLine("token refused by the web, signing in again");
      if (Status d = tokens::Delete(site_, st.Installation); !d) logLine("token delete: " + d.error().text());
      api_.Token.clear();
      continue;
    }
    break;
  }
  if (!man) {
    if (man.error().is(client::ErrNoRelease))
      fail("Na webu zatím není žádné vydání", man.error(), gameInstalled());
    else
      fail("Nepodařilo se spojit s " + host, man.error(), gameInstalled());
    return man.error();
  }
  std::string account = man->Account;
  set([&](View& v) { v.Account = account; });

  auto verified = release::Verify(man->Release.Payload, man->Release.Signature, keys_);
  if (!verified) {
    Error e = verified.error().WrapRaw("[podpis] ");
    report("", "failed", engine::Plan{}, Clock::now(), e);
    fail("Vydání na webu neprošlo kontrolou podpisu", e, gameInstalled());
    return e;
  }
  const release::Release& rel = *verified;

  sweepDone();
  engine::PickStaging(dirPath);
  SelfUpdate su = selfUpdate(dir, rel);
  if (su.relaunched) return ErrCanceled;
  if (su.err.is(ErrCanceled)) return su.err;
  if (su.err) {
    logLine("self-update failed, continuing: " + su.err.text());
    report(rel.Version, "failed", engine::Plan{}, Clock::now(), su.err.WrapRaw("[samoaktualizace] "));
  }

  auto start = Clock::now();
  working("Kontroluji soubory hry", "");
  // What the plan may change; an installation that is current and unchanged is not
  // written again (with 20,000 files that is most of a pass with nothing to do).
  const auto filesBefore = st.Files;
  const auto seedsBefore = st.Seeds;
  // The sweep's listings serve the plan while they are fresh: after a sign-in or a slow
  // web the folders are listed again.
  bool fresh = !su.err && Clock::now() - listed.taken < kListingsFresh;
  auto plan = engine::MakePlan(ctx_, dirPath, rel, st, platform(), repair, progress("Kontroluji soubory hry"),
                               fresh ? &listed : nullptr);
  if (!plan) {
    fail("Kontrola souborů se nepovedla", plan.error(), gameInstalled());
    return plan.error();
  }
  std::string result = st.Release == rel.Version ? "uptodate" : "ok";
  if (plan->Need.empty() && plan->Remove.empty()) {
    bool same = st.Release == rel.Version && st.Files == filesBefore && st.Seeds == seedsBefore;
    st.Release = rel.Version;
    if (Status s = same ? Status() : st.Save(dirPath); !s) logLine("state save: " + s.error().text());
    if (Status s = engine::ClearStaging(dirPath); !s) logLine("staging: " + s.error().text());
    return finish(dir, rel, st, *plan, start, result, repair);
  }
  result = repair ? "repaired" : "ok";
  TARNOK_TRY(installFiles(dir, rel, st, *plan, start, result));
  return finish(dir, rel, st, *plan, start, result, repair);
}

Status Controller::installFiles(const std::string& dir, const release::Release& rel, engine::State& st,
                                engine::Plan& plan, Clock::time_point start, std::string& result) {
  const fs::path dirPath = pathFromUTF8(dir);
  const int64_t flushed = engine::detail::flushes();
  // Contents fetched before their day are checked and join the staging folder first.
  engine::HeldContent held;
  if (preloadMode_ != Preload::Off) plan.Preloaded = engine::AdoptPreloaded(dirPath, plan, &held);
  logLine(cat("release ", rel.Version, ": ", plan.Need.size(), " files to fetch (", plan.ZBytes, " B compressed), ",
              plan.Remove.size(), " to remove"));
  if (!plan.Modified.empty()) {
    std::string list;
    for (size_t i = 0; i < plan.Modified.size(); i++) list += (i ? ", " : "") + plan.Modified[i];
    logLine("changed since the last run (restored, reported): " + list);
  }
  // What was fetched before its day, or the folder holds already, is not downloaded: only
  // the rest is announced.
  int64_t local = 0;
  for (const auto& f : plan.Need) local += plan.Local.count(f.SHA256);
  auto n = static_cast<int64_t>(plan.Need.size()) - plan.Preloaded - local;
  if (n > 0) working("Stahuji soubory hry", cat(n, " ", plural(n), ", ", mb(plan.ZBytes)));

  int64_t need = engine::SpaceNeeded(dirPath, plan, 4, engine::Staging(), &held);
  if (Status s = engine::CheckSpace(dirPath, need); !s) {
    report(rel.Version, "failed", plan, start, s.error());
    fail("Málo místa na disku", s.error(), gameInstalled());
    return s.error();
  }

  plan.Copied = engine::CopyLocal(ctx_, dirPath, plan);
  ClientFetcher fetcher(api_, usableMirrors(rel.Mirrors));
  if (Status s = engine::Fetch(ctx_, dirPath, plan, fetcher, 4, progress("Stahuji soubory hry"), &held); !s) {
    report(rel.Version, "failed", plan, start, s.error());
    fail("Stahování se nepovedlo", s.error(), gameInstalled());
    return s.error();
  }

  std::vector<std::string> paths = plan.Remove;
  for (const auto& f : plan.Need) paths.push_back(f.Path);
  if (std::string busy = engine::Busy(dirPath, paths); !busy.empty()) {
    Error e = Error::New(busy + ". Zavři je a dej Zkusit znovu, soubory už jsou stažené.");
    fail("Hra je spuštěná", e, gameInstalled());
    return e;
  }

  // The player may have quit since the download: the staged files wait for the next run.
  if (!beginWriting()) return ctx_.err();
  working("Instaluji soubory hry", "");
  Status applied = engine::Apply(dirPath, rel, plan, st, platform(), &held);
  endWriting();
  if (!applied) {
    report(rel.Version, "failed", plan, start, applied.error());
    fail("Soubory nejde nahradit", applied.error(), gameInstalled());
    return applied.error();
  }
  logLine(cat("release ", rel.Version, " in place; ", engine::detail::flushes() - flushed, " files flushed to disk"));
  for (const auto& f : plan.Need) {
    if (equalFold(f.Path, "Client.exe") || equalFold(f.Path, "UOAM/uoam.exe")) {
      host_->refreshDesktop();
      break;
    }
  }
  return {};
}

Status Controller::finish(const std::string& dir, const release::Release& rel, engine::State& st,
                          const engine::Plan& plan, Clock::time_point start, const std::string& result,
                          bool repair) {
  if (result != "uptodate") report(rel.Version, result, plan, start, Error());

  bool helperDue = rel.Updater && ui_ && (repair || helperAskDue(st.HelperAsked)) && host_->helperOutdated(dir);
  bool registryDue = !helperDue && repair && ui_ && host_->systemNeedsFix(dir);
  if (helperDue || registryDue) {
    bool yes = helperDue
                   ? ui_->Ask("Dokončit aktualizaci",
                              "Tarnok Updater potřebuje jednou obnovit svou chráněnou část ve Windows (bezpečnostní "
                              "oprava odinstalace). Windows se zeptá na práva správce. Pokračovat?")
                   : ui_->Ask("Opravit instalaci", "Záznamy hry v registrech Windows ukazují jinam než do " + dir +
                                                       " (klient, Injection a UOAM podle nich hledají hru). Opravit "
                                                       "je? Windows se zeptá na práva správce.");
    // Like the install step, the elevated renewal is waited for by a quit, and once the
    // player has quit it does not start.
    if (yes && !begin(installing_)) return ctx_.err();
    if (yes) {
      Status s = host_->renewSystem(dir, rel.Updater ? rel.Updater->SHA256 : "");
      installing_.store(false);
      if (s) {
        st.HelperAsked.clear();
      } else if (registryDue) {
        fail("Oprava registrů se nepovedla", s.error(), gameInstalled());
        return s.error();
      } else {
        logLine("renew protected copy: " + s.error().text());
        st.HelperAsked = formatRFC3339(nowUnix());
      }
    } else if (helperDue) {
      st.HelperAsked = formatRFC3339(nowUnix());
    }
    if (Status s = st.Save(pathFromUTF8(dir)); !s) logLine("state save: " + s.error().text());
  }

  if (preloadMode_ != Preload::Off) ready_ = Ready{rel, st};
  bool play = gameInstalled();
  set([&](View& v) {
    v.Stage = StageReady;
    v.Title = result == "repaired" ? "Instalace opravena" : "Hra je aktuální";
    v.Detail = rel.Note.empty() ? "Můžeš hrát." : rel.Note;
    v.CanPlay = play;
    v.CanRetry = false;
    v.CanRepair = true;
    v.Done = 1;
    v.Total = 1;
    v.Release = rel.Version;
  });
  return {};
}

}  // namespace tarnok::app
