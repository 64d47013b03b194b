// Signing the updater in with a device code confirmed on the web.
#include "app/controller.h"
#include "app/os.h"
#include "app/texts.h"
#include "base/log.h"
#include "tokens/tokens.h"

namespace tarnok::app {

// Each pass of the loop is one complete round with a fresh code. Success returns from inside the
// loop; the other exits set title and err and break to the single fail() call at the end.
Status Controller::signIn(const engine::State& st) {
  const std::string host = defaultSiteHost();
  std::string title;
  Error err;
  for (;;) {
    working("Přihlášení", "Žádám web o přihlašovací kód.");
    auto dev = api_.StartDevice(ctx_, st.Installation, appVersion, osDesc_);
    if (!dev) {
      title = "Nepodařilo se spojit s " + host;
      err = dev.error();
      break;
    }
    // The complete address already carries the code; with the plain one the player types it in on
    // the web.
    std::string url = dev->VerificationURIComplete.empty() ? dev->VerificationURI : dev->VerificationURIComplete;
    set([&](View& v) {
      v.Stage = StageSignIn;
      v.Title = "Přihlas updater svým účtem";
      v.Detail = "Na webu " + host +
                 " (přihlášený) potvrď tento kód. Prohlížeč se otevřel sám, jinak klikni na Otevřít web.";
      v.Code = dev->UserCode;
      v.URL = url;
      v.Total = 0;
      v.CanPlay = false;
      v.CanRetry = false;
    });
    if (ui_) ui_->OpenURL(url);
    auto tok = api_.WaitToken(ctx_, *dev);
    if (tok) {
      // A failed save is only logged, because the token set below still serves this run.
      if (Status s = tokens::Save(site_, st.Installation, tok->AccessToken); !s)
        logLine("token save: " + s.error().text());
      api_.Token = tok->AccessToken;
      std::string account = tok->Account;
      set([&](View& v) {
        v.Account = account;
        v.Code.clear();
      });
      logLine("signed in as " + account);
      return {};
    }
    // An expired code can no longer be confirmed, so the player gets a new one instead of a
    // failure.
    if (tok.error().is(client::ErrExpiredToken)) continue;
    // The wrapped error shows the Czech text but keeps the refusal as its cause, so
    // is(client::ErrAccessDenied) still holds for the caller.
    if (tok.error().is(client::ErrAccessDenied)) {
      title = "Přihlášení zamítnuto";
      err = Error::Wrapped(
          "Web přihlášení updateru zamítl: buď jsi ho zamítl(a), nebo je účet zablokovaný. Zkus to znovu, pokud to "
          "byl omyl.",
          tok.error());
    } else {
      title = "Přihlášení se nepovedlo";
      err = tok.error();
    }
    break;
  }
  fail(title, err, gameInstalled());
  return err;
}

}  // namespace tarnok::app
