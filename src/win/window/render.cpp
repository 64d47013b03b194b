// What the window shows for each stage of the view and what its buttons do: the render
// step, the install action with its checks, the folder browser and the window's side of
// the controller's UI. Every action captures the view of the render that made it, so a
// button always acts on what the player saw.
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include "app/browser.h"
#include "app/os.h"
#include "base/paths.h"
#include "base/strings.h"
#include "win/system/install_dir.h"
#include "win/instance.h"
#include "win/msgbox.h"
#include "win/window/window.h"

namespace tarnok::win {

using app::View;

std::string statusLine(const View& v) {
  std::string s;
  // The next release's pre-load takes the account's place while there is news of it.
  if (!v.Preload.empty()) s += v.Preload + " · ";
  else if (!v.Account.empty()) s += "Přihlášený účet: " + v.Account + " · ";
  if (!v.Release.empty()) s += "hra " + v.Release + " · ";
  return s + "updater " + app::appVersion;
}

std::string typedFolder(const std::string& text) { return cleanWindowsPath(trimSpace(text)); }

std::string proposedFolder(const std::string& chosen) {
  std::string dir = cleanWindowsPath(chosen);
  size_t cut = dir.find_last_of('\\');
  std::string last = cut == std::string::npos ? dir : dir.substr(cut + 1);
  if (equalFold(last, "Tarnok") || isTarnokFolder(dir)) return dir;
  return joinPath(dir, "Tarnok");
}

void Gui::render() {
  View v = c_->view();
  app::Stage before = stage_;
  stage_ = v.Stage;
  setText(ctl_[idTitle], v.Title);
  setText(ctl_[idDetail], v.Detail);

  show(ctl_[idCode], v.Stage == app::StageSignIn);
  setText(ctl_[idCode], v.Code);

  bool installing = v.Stage == app::StageInstall;
  show(ctl_[idFolder], installing);
  show(ctl_[idBrowse], installing);
  // The field keeps what the player typed until the controller proposes another folder.
  if (installing && v.Dir != lastDir_) {
    setText(ctl_[idFolder], v.Dir);
    lastDir_ = v.Dir;
  }

  show(ctl_[idProgress], v.Stage == app::StageWorking || v.Stage == app::StageReady);
  setMarquee(v.Stage == app::StageWorking && v.Total == 0);
  if (v.Total > 0) SendMessageW(ctl_[idProgress], PBM_SETPOS, static_cast<WPARAM>(v.Done * 1000 / v.Total), 0);

  showTaskbar(v, before);

  setText(ctl_[idStatus], statusLine(v));

  Action play = playAction(v);
  setText(ctl_[idClose], "Zavřít");
  switch (v.Stage) {
    case app::StageInstall:
      button(idPrimary, "Instalovat", [this] { install(); });
      button(idSecond, "", nullptr);
      break;
    case app::StageWorking:
      button(idPrimary, "", nullptr);
      button(idSecond, "", nullptr);
      setText(ctl_[idClose], "Přerušit");
      break;
    case app::StageSignIn:
      button(idPrimary, "Otevřít web", [url = v.URL] { app::openURLWindows(url); });
      button(idSecond, "", nullptr);
      break;
    case app::StageReady:
      button(idPrimary, "Hrát", v.CanPlay ? play : nullptr);
      button(idSecond, "Opravit instalaci", [c = c_] { c->Act(app::actRepair); });
      break;
    case app::StageFailed:
      button(idPrimary, "Zkusit znovu", [c = c_] { c->Act(app::actRetry); });
      button(idSecond, "Hrát", v.CanPlay ? play : nullptr);
      break;
  }
  // Hiding the focused control leaves the keyboard with the window itself, where Tab,
  // Space and Enter do nothing: hand it to the first control that can take it.
  HWND focus = GetFocus();
  if (focus == hwnd_ || (focus && IsChild(hwnd_, focus) && !IsWindowVisible(focus)))
    if (HWND next = GetNextDlgTabItem(hwnd_, nullptr, FALSE)) SetFocus(next);
}

void Gui::showTaskbar(const View& v, app::Stage before) {
  TaskbarState s = taskbarFor(v);
  if (s != taskbarShown_) {
    taskbarShown_ = s;
    taskbar_->show(hwnd_, s);
  }
  if (passEnded(before, v.Stage) && GetForegroundWindow() != hwnd_) taskbar_->flash(hwnd_);
}

Gui::Action Gui::playAction(const View& v) {
  return [this, dir = v.Dir] {
    if (Status st = app::startGame(dir); !st) {
      messageBox(hwnd_, "Tarnok", "Hru nejde spustit: " + st.error().text(), MB_ICONERROR);
      return;
    }
    if (c_->continueInBackground()) return background();
    quit();
  };
}

void Gui::install() {
  std::string dir = typedFolder(getText(ctl_[idFolder]));
  if (Status st = checkInstallDir(dir); !st) {
    messageBox(hwnd_, "Instalace Tarnoku", st.error().text(), MB_ICONERROR);
    return;
  }
  if (foreignFolder(dir) &&
      messageBox(hwnd_, "Instalace Tarnoku",
                 "Ve složce\n" + dir +
                     "\nuž jsou jiné soubory a není to instalace Tarnoku (jiný UO shard?).\n\n"
                     "Tarnok přepíše soubory hry se stejným jménem. Pro samostatnou instalaci zvol prázdnou složku "
                     "(Změnit složku → přidá \\Tarnok).\n\nPřesto instalovat sem?",
                 MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST) != IDYES)
    return;
  if (!singleInstance(dir, false)) {
    messageBox(hwnd_, "Instalace Tarnoku", "Do této složky teď instaluje nebo aktualizuje jiné okno Tarnok Updateru.",
               MB_ICONERROR);
    return;
  }
  c_->set([dir](View& v) { v.Dir = dir; });
  c_->Act(app::actInstall);
}

std::string Gui::browse() {
  wchar_t name[MAX_PATH] = {};
  BROWSEINFOW bi{};
  bi.hwndOwner = hwnd_;
  bi.pszDisplayName = name;
  bi.lpszTitle = L"Kam nainstalovat Tarnok?";
  bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
  CoTaskOwner<ITEMIDLIST> item(SHBrowseForFolderW(&bi));
  if (!item) return "";
  wchar_t path[MAX_PATH] = {};
  if (!SHGetPathFromIDListW(item.get(), path)) return "";
  return proposedFolder(narrow(path));
}

bool Gui::Ask(const std::string& title, const std::string& text) {
  return messageBox(nullptr, title, text, MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST) == IDYES;
}

void Gui::Changed() { PostMessageW(hwnd_, kRenderRequest, 0, 0); }

void Gui::OpenURL(const std::string& url) { app::openURLWindows(url); }

}  // namespace tarnok::win
