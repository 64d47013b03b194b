// A host for the window tests and screenshots: the real window (runGUI) over a controller
// whose update pass and install step only report what they were asked. It reads JSON
// lines on standard input and answers with JSON lines on standard output:
//   {"view": {...}}     sets those view fields through the controller, renders, dumps
//   {"writing": true}   begins writing as the controller does ({"event":"writing"} says
//                       whether it was allowed); false ends it, after {"event":"written"}.
//                       With --writing-pass this happens inside the pass, on the worker,
//                       as Apply does; that pass then never returns, so only the window
//                       itself can close.
//   {"installed": true} lets a held install step (--hold-install) return with success,
//                       after the event {"event":"installed"}
//   {"ask": [title, text]} asks through the window's UI from another thread; the
//                       answer comes as {"event":"answer","yes":...}
//   {"end": true}       ends the controller's loop from its side
//   {"dump": true}      reports every control, the progress bar, open message boxes and
//                       the view's Dir
// The taskbar button is recorded instead of shown: {"event":"taskbar","kind":...,"done":...}
// for each state the window hands it and {"event":"flash"} for each flash. The download
// limit starts as the player's remembered one, as in the program; a dump reports it and
// the system menu's speed items.
// With --class-taken the window's class is registered before the window is made, so
// that making it fails as it would on a system out of window resources.
// Events: {"event":"pass","repair":...}, {"event":"install","dir":...} and, when the
// window has closed, {"event":"exit","code":...,"cancelled":...}.
// Copied as Client.exe and started in a folder, it stands in for the game: it leaves a
// file "played" in its working folder and ends.
// With --spy it makes no window of its own: every line on standard input dumps the
// updater window of another process (the real program), hidden or not, with that
// process's id and priority class, and the message boxes of every process.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/controller.h"
#include "base/paths.h"
#include "base/strings.h"
#include "win/roads.h"
#include "win/speed_setting.h"
#include "win/window/taskbar.h"

using namespace tarnok;
using Json = nlohmann::json;

namespace {

std::mutex outMu;

void emit(const Json& j) {
  std::lock_guard lock(outMu);
  std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A held install step waits for the test's word, as the elevated step waits for the
// consent prompt and the child.
std::mutex installMu;
std::condition_variable installCv;
bool installDone = false;

// The test's word to a writing pass.
std::mutex writeMu;
std::condition_variable writeCv;
bool writeBegin = false, writeEnd = false;

void tellPass(bool& flag) {
  std::lock_guard lock(writeMu);
  flag = true;
  writeCv.notify_all();
}

// Downloads (waits) until told to write, ends early when the controller is cancelled
// before that, writes until told to stop and then goes on with the rest of the pass for
// good.
Status writingPass(app::Controller& c) {
  auto wake = c.ctx().onCancel([] {
    std::lock_guard lock(writeMu);
    writeCv.notify_all();
  });
  std::unique_lock lock(writeMu);
  writeCv.wait(lock, [&] { return writeBegin || c.ctx().cancelled(); });
  if (!writeBegin) return c.ctx().err();
  bool begun = c.beginWriting();
  emit({{"event", "writing"}, {"begun", begun}});
  if (!begun) return c.ctx().err();
  writeCv.wait(lock, [] { return writeEnd; });
  emit({{"event", "written"}});
  c.endWriting();
  writeCv.wait(lock, [] { return false; });
  return {};
}

class RecordedTaskbar : public win::Taskbar {
 public:
  void show(HWND, const win::TaskbarState& s) override {
    static const char* kinds[] = {"none", "indeterminate", "normal", "error"};
    emit({{"event", "taskbar"}, {"kind", kinds[s.kind]}, {"done", s.done}});
  }
  void flash(HWND) override { emit({{"event", "flash"}}); }
};

std::string text(HWND h) {
  int n = GetWindowTextLengthW(h);
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(h, buf.data(), n + 1);
  return narrow(std::wstring_view(buf.c_str()));
}

std::string className(HWND h) {
  wchar_t buf[64] = {};
  GetClassNameW(h, buf, 64);
  return narrow(buf);
}

// Set by --spy: the windows looked at are another process's.
bool spying = false;

// Top-level windows with the given class: this process's visible ones, or when spying
// those of every process, hidden ones too.
std::vector<HWND> ownWindows(const wchar_t* cls) {
  struct Find {
    std::vector<HWND> found;
    std::string cls;
  } f{{}, narrow(cls)};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        bool mine = spying || (pid == GetCurrentProcessId() && IsWindowVisible(h));
        if (mine && className(h) == f->cls) f->found.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

HWND mainWindow() {
  auto w = ownWindows(L"TarnokUpdater");
  // A spied process may have hidden its window; a visible one comes first.
  std::stable_partition(w.begin(), w.end(), [](HWND h) { return IsWindowVisible(h) != 0; });
  return w.empty() ? nullptr : w.front();
}

// The room the control's text takes in its own font, wrapped at the control's width as
// a plain static control wraps it: larger than the control means the text is cut.
Json textSize(HWND h, HFONT font) {
  std::wstring t = widen(text(h));
  RECT client;
  GetClientRect(h, &client);
  RECT need{0, 0, client.right, 0};
  HDC dc = GetDC(h);
  HGDIOBJ old = SelectObject(dc, font);
  DrawTextW(dc, t.c_str(), static_cast<int>(t.size()), &need, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(h, dc);
  return {need.right - need.left, need.bottom - need.top};
}

Json rectOf(HWND h, HWND parent) {
  RECT r;
  GetWindowRect(h, &r);
  RECT s = r;
  if (parent) MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return {{"x", r.left}, {"y", r.top}, {"w", r.right - r.left}, {"h", r.bottom - r.top},
          {"cx", (s.left + s.right) / 2}, {"cy", (s.top + s.bottom) / 2}};
}

Json dump() {
  Json d = {{"event", "dump"}};
  HWND main = mainWindow();
  if (main) {
    RECT cr, wr;
    GetClientRect(main, &cr);
    GetWindowRect(main, &wr);
    POINT origin{0, 0};
    ClientToScreen(main, &origin);
    d["window"] = {{"caption", text(main)},
                   {"enabled", IsWindowEnabled(main) != 0},
                   {"client", {cr.right, cr.bottom}},
                   {"outer", {wr.left, wr.top, wr.right - wr.left, wr.bottom - wr.top}},
                   {"origin", {origin.x, origin.y}},
                   {"style", GetWindowLongPtrW(main, GWL_STYLE)},
                   {"exstyle", GetWindowLongPtrW(main, GWL_EXSTYLE)},
                   {"screen", {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}}};
    if (spying) {
      DWORD pid = 0;
      GetWindowThreadProcessId(main, &pid);
      d["window"]["visible"] = IsWindowVisible(main) != 0;
      d["window"]["pid"] = pid;
      HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
      d["window"]["priority"] = p ? GetPriorityClass(p) : 0;
      if (p) CloseHandle(p);
    }
    for (int id = 101; id <= 110; id++) {
      HWND h = GetDlgItem(main, id);
      if (!h) continue;
      Json c = rectOf(h, main);
      c["class"] = className(h);
      c["text"] = text(h);
      c["visible"] = IsWindowVisible(h) != 0;
      c["enabled"] = IsWindowEnabled(h) != 0;
      c["style"] = GetWindowLongPtrW(h, GWL_STYLE);
      c["exstyle"] = GetWindowLongPtrW(h, GWL_EXSTYLE);
      // Another process's font handle means nothing here.
      auto f = spying ? nullptr : reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0));
      if (f) {
        LOGFONTW lf{};
        GetObjectW(f, sizeof lf, &lf);
        c["font"] = {{"height", lf.lfHeight}, {"weight", lf.lfWeight}, {"face", narrow(lf.lfFaceName)}};
        c["textSize"] = textSize(h, f);
      }
      d["controls"][std::to_string(id)] = c;
    }
    GUITHREADINFO gi{};
    gi.cbSize = sizeof gi;
    if (GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &gi) && gi.hwndFocus)
      d["focus"] = GetDlgCtrlID(gi.hwndFocus);
    d["foreground"] = GetForegroundWindow() == main;
    d["menus"] = ownWindows(L"#32768").size();  // open popup menus
    // The system menu: its items' texts, and the items of each submenu with their checks.
    HMENU sys = spying ? nullptr : GetSystemMenu(main, FALSE);
    d["sysmenu"] = Json::array();
    for (int i = 0; sys && i < GetMenuItemCount(sys); i++) {
      wchar_t buf[128] = {};
      GetMenuStringW(sys, static_cast<UINT>(i), buf, 128, MF_BYPOSITION);
      Json item = {{"text", narrow(buf)}};
      if (HMENU sub = GetSubMenu(sys, i)) {
        item["items"] = Json::array();
        for (int k = 0; k < GetMenuItemCount(sub); k++) {
          wchar_t t[128] = {};
          MENUITEMINFOW mi{};
          mi.cbSize = sizeof mi;
          mi.fMask = MIIM_STATE | MIIM_FTYPE | MIIM_STRING;
          mi.dwTypeData = t;
          mi.cch = 128;
          GetMenuItemInfoW(sub, static_cast<UINT>(k), TRUE, &mi);
          item["items"].push_back({{"text", narrow(t)},
                                   {"checked", (mi.fState & MFS_CHECKED) != 0},
                                   {"radio", (mi.fType & MFT_RADIOCHECK) != 0}});
        }
      }
      d["sysmenu"].push_back(item);
    }
    HWND bar = GetDlgItem(main, 106);
    d["progress"] = {{"pos", SendMessageW(bar, PBM_GETPOS, 0, 0)},
                     {"max", SendMessageW(bar, PBM_GETRANGE, FALSE, 0)},
                     {"marquee", (GetWindowLongPtrW(bar, GWL_STYLE) & PBS_MARQUEE) != 0}};
  }
  d["boxes"] = Json::array();
  for (HWND box : ownWindows(L"#32770")) {
    Json b = {{"caption", text(box)}, {"text", text(GetDlgItem(box, 0xFFFF))}, {"buttons", Json::array()}};
    EnumChildWindows(
        box,
        [](HWND h, LPARAM p) -> BOOL {
          if (className(h) == "Button" && IsWindowVisible(h)) {
            Json btn = rectOf(h, nullptr);
            btn["id"] = GetDlgCtrlID(h);
            btn["text"] = text(h);
            reinterpret_cast<Json*>(p)->push_back(btn);
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&b["buttons"]));
    d["boxes"].push_back(b);
  }
  return d;
}

void applyView(app::View& v, const Json& j) {
  auto str = [&](const char* k, std::string& f) {
    if (j.contains(k)) f = j[k].get<std::string>();
  };
  if (j.contains("Stage")) v.Stage = static_cast<app::Stage>(j["Stage"].get<int>());
  str("Title", v.Title);
  str("Detail", v.Detail);
  str("Code", v.Code);
  str("URL", v.URL);
  str("Account", v.Account);
  str("Release", v.Release);
  str("Dir", v.Dir);
  str("Preload", v.Preload);
  if (j.contains("Done")) v.Done = j["Done"].get<int64_t>();
  if (j.contains("Total")) v.Total = j["Total"].get<int64_t>();
  if (j.contains("CanPlay")) v.CanPlay = j["CanPlay"].get<bool>();
}

void commands(std::shared_ptr<app::Controller> c, bool writing) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (trimSpace(line).empty()) continue;
    Json cmd = Json::parse(line, nullptr, false);
    if (cmd.is_discarded()) {
      emit({{"event", "error"}, {"line", line}});
      continue;
    }
    if (cmd.contains("writing")) {
      if (writing) {
        tellPass(cmd["writing"].get<bool>() ? writeBegin : writeEnd);
      } else if (cmd["writing"].get<bool>()) {
        emit({{"event", "writing"}, {"begun", c->beginWriting()}});
      } else {
        // Said before the switch goes off: anything after it comes after the writing.
        emit({{"event", "written"}});
        c->endWriting();
      }
    }
    if (cmd.contains("installed")) {
      std::lock_guard lock(installMu);
      installDone = true;
      installCv.notify_all();
    }
    // A question asked the way the controller's worker asks it, from a thread of its own.
    if (cmd.contains("ask"))
      std::thread([c, title = cmd["ask"][0].get<std::string>(), text = cmd["ask"][1].get<std::string>()] {
        bool yes = c->ui()->Ask(title, text);
        emit({{"event", "answer"}, {"yes", yes}});
      }).detach();
    // The controller's loop ends on its own, as after a self-update relaunch.
    if (cmd.contains("end")) c->Act(app::actQuit);
    if (cmd.contains("view")) {
      c->set([&](app::View& v) { applyView(v, cmd["view"]); });
      // A render sent (not posted) returns once the window shows this view.
      if (HWND main = mainWindow()) SendMessageW(main, WM_APP + 1, 0, 0);
    }
    Json d = dump();
    d["viewDir"] = c->view().Dir;
    d["limit"] = c->api().Limit->rate();
    emit(d);
  }
}

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string self = narrow(argv[0]);
  if (equalFold(pathFromUTF8(self).filename().string(), "Client.exe")) {
    if (FILE* f = std::fopen("played", "wb")) std::fclose(f);
    return 0;
  }
  std::string dir = "C:\\Hry\\Tarnok";
  bool install = false, hold = false, repair = false, writing = false, classTaken = false;
  for (int i = 1; i < argc; i++) {
    std::string a = narrow(argv[i]);
    if (a == "--install") install = true;
    if (a == "--hold-install") install = hold = true;
    if (a == "--repair") repair = true;
    if (a == "--writing-pass") writing = true;
    if (a == "--class-taken") classTaken = true;
    if (a == "--dir" && i + 1 < argc) dir = narrow(argv[++i]);
    if (a == "--spy") spying = true;
  }
  if (spying) {
    std::string line;
    while (std::getline(std::cin, line))
      if (!trimSpace(line).empty()) emit(dump());
    finish(0);
  }
  auto c = std::make_shared<app::Controller>("https://tarnok.example", release::Keys{}, dir);
  c->api().Limit->setRate(win::rememberedLimit());
  c->setPass([c = c.get(), writing](bool repair) {
    emit({{"event", "pass"}, {"repair", repair}});
    return writing ? writingPass(*c) : Status{};
  });
  app::InstallStep step;
  if (install)
    step = [hold](const std::string& d) -> Status {
      emit({{"event", "install"}, {"dir", d}});
      if (!hold) return Error::New("zkušební instalace do " + d + " skončila chybou");
      std::unique_lock lock(installMu);
      installCv.wait(lock, [] { return installDone; });
      emit({{"event", "installed"}});
      return {};
    };
  if (classTaken) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TarnokUpdater";
    if (!RegisterClassExW(&wc)) emit({{"event", "error"}, {"line", "class not registered"}});
  }
  std::thread(commands, c, writing).detach();
  int code = win::runGUI(c, step, repair, std::make_shared<RecordedTaskbar>());
  emit({{"event", "exit"}, {"code", code}, {"cancelled", c->ctx().cancelled()}});
  finish(code);
}
