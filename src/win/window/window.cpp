// The window itself: creation at the system's DPI, the controls, the window procedure,
// the closing rules and the message loop. What each stage shows is in render.cpp.
//
// The window procedure gets no context of its own, so the one Gui of the process is
// published before the window exists and never changes. The controller's worker only
// ever posts messages to the window; everything that touches a control runs here, on
// the main thread. The worker keeps the Gui alive, because the controller may still
// report a change after the message loop has ended.
//
// The process ends when the window is gone, so a quit never destroys it while game files
// or the program file are being replaced or the install step runs: the elevated child
// would go on alone and the folder's own program file would never be placed. The quit
// cancels the controller (nothing new starts), shows the notice and lets a timer close
// the window once the step has ended.
//
// The system menu carries the player's download speed limit. Windows sends a choice
// from its submenu as WM_SYSCOMMAND, Wine as WM_COMMAND; both lead to the same handler.
#include "win/window/window.h"

#include <commctrl.h>

#include <cstdio>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "win/instance.h"
#include "win/msgbox.h"
#include "win/roads.h"
#include "win/speed_setting.h"

namespace tarnok::win {

namespace {

constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_CONTROLPARENT;
constexpr const wchar_t* kClass = L"TarnokUpdater";

std::shared_ptr<Gui> current;

// System menu commands lie below 0xF000 with the low four bits clear (Windows uses them).
struct Speed {
  UINT id;
  const char* text;
  int64_t rate;
};
constexpr Speed kSpeeds[] = {
    {0x1010, "bez omezení", 0},         {0x1020, "1 MB/s", int64_t{1} << 20}, {0x1030, "2 MB/s", int64_t{2} << 20},
    {0x1040, "5 MB/s", int64_t{5} << 20}, {0x1050, "10 MB/s", int64_t{10} << 20},
};

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (current) return current->proc(hwnd, msg, wp, lp);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Every file this process reads or writes from now on waits for the foreground's.
void setLowIoPriority() {
  using SetInfo = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG);
  auto set = reinterpret_cast<SetInfo>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetInformationProcess")));
  constexpr ULONG kProcessIoPriority = 33;
  ULONG low = 1;  // IoPriorityLow
  LONG status = set ? set(GetCurrentProcess(), kProcessIoPriority, &low, sizeof low) : -1;
  if (status < 0) logLine(cat("I/O priority: status ", static_cast<unsigned long>(status)));
}

std::string systemError(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buf, n)) : cat("Windows error ", code);
  if (buf) LocalFree(buf);
  return std::string(trimSpace(text));
}

int cannotCreate() {
  std::string why = systemError(GetLastError());
  logLine("window: " + why);
  messageBox(nullptr, "Tarnok Updater", "Okno nejde vytvořit: " + why, MB_ICONERROR);
  return 2;
}

}  // namespace

int runGUI(const std::shared_ptr<app::Controller>& c, const app::InstallStep& install, bool repair,
           std::shared_ptr<Taskbar> taskbar) {
  current = std::make_shared<Gui>(c, taskbar ? std::move(taskbar) : systemTaskbar());
  return current->run(install, repair);
}

int Gui::run(const app::InstallStep& install, bool repair) {
  HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(co)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(co));
    logLine(cat("CoInitializeEx: HRESULT ", code));
  }
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);
  // The theme code that the controls bring in loads msimg32 by name when it first draws,
  // and Wine's loader then looks beside the program despite the system-folder-only
  // default; loaded here from the system folder, that later lookup finds it in memory.
  LoadLibraryExW(L"msimg32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);

  // Looked up at run time: older systems do not have it, and then the window stays at 96 DPI.
  using DpiFn = UINT(WINAPI*)();
  auto dpiForSystem =
      reinterpret_cast<DpiFn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")));
  if (dpiForSystem) {
    UINT dpi = dpiForSystem();
    if (dpi >= 96) scale_ = dpi / 96.0;
  }

  HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = self;
  int big = GetSystemMetrics(SM_CXICON), small = GetSystemMetrics(SM_CXSMICON);
  wc.hIcon = static_cast<HICON>(LoadImageW(self, L"APP", IMAGE_ICON, big, big, LR_SHARED));
  wc.hIconSm = static_cast<HICON>(LoadImageW(self, L"APP", IMAGE_ICON, small, small, LR_SHARED));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
  wc.lpszClassName = kClass;
  if (!RegisterClassExW(&wc)) return cannotCreate();

  buttonCreated_ = RegisterWindowMessageW(L"TaskbarButtonCreated");
  banner_ = loadBanner();
  RECT r{0, 0, px(560), px(banner_ ? 418 : 318)};
  AdjustWindowRectEx(&r, kStyle, FALSE, kExStyle);
  int w = r.right - r.left, h = r.bottom - r.top;
  hwnd_ = CreateWindowExW(kExStyle, kClass, install ? L"Instalace Tarnoku" : L"Tarnok Updater", kStyle,
                          (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2, w, h,
                          nullptr, nullptr, self, nullptr);
  if (!hwnd_) return cannotCreate();
  // Run as administrator, the window would not hear Explorer's message otherwise.
  if (buttonCreated_) ChangeWindowMessageFilterEx(hwnd_, buttonCreated_, MSGFLT_ALLOW, nullptr);

  createControls();
  addSpeedMenu();
  SendMessageW(ctl_[idProgress], PBM_SETRANGE32, 0, 1000);
  c_->setUI(this);
  render();
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);

  std::thread([self = current, install, hwnd = hwnd_] {
    self->c_->Run(install);
    PostMessageW(hwnd, kCloseRequest, 0, 0);
  }).detach();
  if (repair) c_->Act(app::actRepair);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  c_->cancel();
  c_->Act(app::actQuit);
  // The pass's clean-up of the pre-load folder finishes before the process ends; a
  // cancelled worker returns promptly.
  if (!c_->waitStopped(std::chrono::seconds(15))) logLine("the worker did not end in time");
  return 0;
}

HFONT Gui::font(int points, int weight, const wchar_t* face) {
  int height = static_cast<int>(points * 96.0 / 72.0 * scale_ + 0.5);
  HFONT f = CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
  fonts_.emplace_back(f);
  return f;
}

HWND Gui::child(const wchar_t* cls, const std::string& text, DWORD style, DWORD exStyle, int id, int x, int y, int w,
                int h, HFONT f) {
  HWND c = CreateWindowExW(exStyle, cls, widen(text).c_str(), style | WS_CHILD | WS_VISIBLE, px(x), px(y), px(w),
                           px(h), hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
                           nullptr);
  if (f) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(f), TRUE);
  ctl_[id] = c;
  return c;
}

void Gui::createControls() {
  fontTitle_ = font(15, 600, L"Segoe UI");
  fontText_ = font(10, 400, L"Segoe UI");
  fontCode_ = font(28, 700, L"Consolas");
  fontSmall_ = font(9, 400, L"Segoe UI");
  // Without the banner every control moves up by the strip's height.
  int top = banner_ ? 0 : -100;
  child(L"STATIC", "", SS_NOPREFIX, 0, idTitle, 24, 118 + top, 512, 32, fontTitle_);
  child(L"STATIC", "", SS_NOPREFIX, 0, idDetail, 24, 156 + top, 512, 58, fontText_);
  child(L"EDIT", "", ES_CENTER | ES_READONLY, 0, idCode, 24, 220 + top, 512, 56, fontCode_);
  child(L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, idFolder, 24, 228 + top, 400, 26, fontText_);
  child(L"BUTTON", "Změnit složku", WS_TABSTOP, 0, idBrowse, 432, 227 + top, 104, 28, fontText_);
  child(PROGRESS_CLASSW, "", PBS_SMOOTH, 0, idProgress, 24, 296 + top, 512, 16, nullptr);
  // Two lines: a pre-load that waits for its day says why beside the release and version.
  child(L"STATIC", "", SS_NOPREFIX, 0, idStatus, 24, 322 + top, 512, 28, fontSmall_);
  child(L"BUTTON", "", WS_TABSTOP | BS_DEFPUSHBUTTON, 0, idPrimary, 24, 366 + top, 160, 32, fontText_);
  child(L"BUTTON", "", WS_TABSTOP, 0, idSecond, 194, 366 + top, 160, 32, fontText_);
  child(L"BUTTON", "Zavřít", WS_TABSTOP, 0, idClose, 432, 366 + top, 104, 32, fontText_);
}

void Gui::setText(HWND h, const std::string& text) {
  // Unchanged texts are left alone, so that progress reports do not make the texts flicker.
  if (getText(h) != text) SetWindowTextW(h, widen(text).c_str());
}

std::string Gui::getText(HWND h) {
  int n = GetWindowTextLengthW(h);
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(h, buf.data(), n + 1);
  return narrow(std::wstring_view(buf.c_str()));
}

void Gui::show(HWND h, bool on) { ShowWindow(h, on ? SW_SHOW : SW_HIDE); }

void Gui::button(int id, const std::string& caption, Action a) {
  HWND h = ctl_[id];
  bool on = static_cast<bool>(a);
  (id == idPrimary ? primary_ : second_) = std::move(a);
  if (on) {
    setText(h, caption);
    EnableWindow(h, TRUE);
  }
  show(h, on);
}

void Gui::setMarquee(bool on) {
  if (on == marquee_) return;
  marquee_ = on;
  HWND bar = ctl_[idProgress];
  LONG_PTR style = GetWindowLongPtrW(bar, GWL_STYLE);
  if (on) {
    SetWindowLongPtrW(bar, GWL_STYLE, style | PBS_MARQUEE);
    SendMessageW(bar, PBM_SETMARQUEE, TRUE, 30);
  } else {
    SendMessageW(bar, PBM_SETMARQUEE, FALSE, 0);
    SetWindowLongPtrW(bar, GWL_STYLE, style & ~LONG_PTR(PBS_MARQUEE));
    SendMessageW(bar, PBM_SETRANGE32, 0, 1000);
    // The bar does not repaint itself when its style changes: the last marquee block
    // would stay on screen.
    InvalidateRect(bar, nullptr, TRUE);
  }
}

void Gui::click(int id) {
  // Actions are copied before they run: a message box inside one lets renders replace them.
  Action a;
  switch (id) {
    case idBrowse:
      if (std::string dir = browse(); !dir.empty()) setText(ctl_[idFolder], dir);
      return;
    case idPrimary:
      a = primary_;
      break;
    case idSecond:
      a = second_;
      break;
    case idClose:
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      return;
    default:
      return;
  }
  if (a) a();
}

void Gui::close() {
  // Neither Windows' consent prompt nor the elevated step can be interrupted, so there is
  // nothing to ask: the window closes once the install step has returned.
  if (c_->Installing()) return quit();
  if (c_->Writing()) return writingNotice();
  if (stage_ == app::StageWorking &&
      messageBox(hwnd_, "Tarnok Updater", "Přerušit? Stahování příště naváže tam, kde skončilo.",
                 MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST) != IDYES)
    return;
  // Writing may have begun while the question was open; quit looks again.
  quit();
}

void Gui::quit() {
  c_->Act(app::actQuit);
  if (!c_->cancelBusy()) {
    DestroyWindow(hwnd_);
    return;
  }
  // Ending the process now would cut the step off halfway; the timer closes the window
  // once it has ended (the cancelled controller starts nothing new meanwhile).
  SetTimer(hwnd_, kQuitTimer, 100, nullptr);
  writingNotice();
}

void Gui::quitWhenIdle() {
  if (c_->Writing() || c_->Installing()) return;
  KillTimer(hwnd_, kQuitTimer);
  // Also takes down the notice if the player has left it open.
  DestroyWindow(hwnd_);
}

void Gui::background() {
  // Without the event no later start could end this process: it would be told that the
  // updater runs, with no window to close. Then the pre-load waits for the next start.
  HANDLE stop = backgroundStopEvent(c_->view().Dir);
  if (!stop) {
    logLine(cat("background stop event: Windows error ", GetLastError()));
    return quit();
  }
  ShowWindow(hwnd_, SW_HIDE);
  logLine("the game started; the next release's pre-load goes on without the window");
  if (!SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS))
    logLine(cat("process priority: Windows error ", GetLastError()));
  setLowIoPriority();
  std::thread([stop, c = c_] {
    WaitForSingleObject(stop, INFINITE);
    logLine("another start for this folder: the pre-load stops, what arrived is kept");
    c->cancel();
  }).detach();
}

void Gui::writingNotice() {
  messageBox(hwnd_, "Tarnok Updater", "Právě se zapisují soubory hry, chvilku počkej, než to doběhne.",
             MB_ICONINFORMATION | MB_TOPMOST);
}

void Gui::addSpeedMenu() {
  HMENU sys = GetSystemMenu(hwnd_, FALSE);
  if (!sys) return;
  speedMenu_ = CreatePopupMenu();
  if (!speedMenu_) return;
  // Radio items all: the choice is one of them, shown with a bullet.
  UINT pos = 0;
  for (const auto& s : kSpeeds) {
    std::wstring text = widen(s.text);
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
    mi.fType = MFT_STRING | MFT_RADIOCHECK;
    mi.wID = s.id;
    mi.dwTypeData = text.data();
    InsertMenuItemW(speedMenu_, pos++, TRUE, &mi);
  }
  AppendMenuW(sys, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(sys, MF_POPUP, reinterpret_cast<UINT_PTR>(speedMenu_), L"Rychlost stahování");
  checkSpeed(c_->api().Limit->rate());
}

void Gui::checkSpeed(int64_t rate) {
  // Item by item (CheckMenuRadioItem would take the radio look from the others); a rate
  // from the command line may be none of the menu's, and then none is checked.
  for (const auto& s : kSpeeds)
    CheckMenuItem(speedMenu_, s.id, MF_BYCOMMAND | (s.rate == rate ? MF_CHECKED : MF_UNCHECKED));
}

bool Gui::pickSpeed(UINT id) {
  for (const auto& s : kSpeeds) {
    if (s.id != id) continue;
    c_->api().Limit->setRate(s.rate);
    checkSpeed(s.rate);
    logLine(cat("download limit: ", s.rate ? cat(s.rate, " bytes per second") : std::string("none"),
                " (chosen in the window)"));
    if (Status st = rememberLimit(s.rate); !st) logLine("remember download limit: " + st.error().text());
    return true;
  }
  return false;
}

LRESULT Gui::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (buttonCreated_ && msg == buttonCreated_) {
    taskbar_->buttonCreated(hwnd);
    return 0;
  }
  switch (msg) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_PAINT:
      paintBanner(hwnd, banner_.get(), scale_);
      return 0;
    case WM_CLOSE:
      close();
      return 0;
    case WM_COMMAND:
      if (HIWORD(wp) == 0 && !pickSpeed(LOWORD(wp))) click(LOWORD(wp));
      return 0;
    case WM_SYSCOMMAND:
      if (pickSpeed(static_cast<UINT>(wp & 0xFFF0))) return 0;
      break;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetBkColor(dc, GetSysColor(COLOR_WINDOW));
      if (reinterpret_cast<HWND>(lp) == ctl_[idStatus]) SetTextColor(dc, RGB(112, 112, 112));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
    case kRenderRequest:
      render();
      return 0;
    case kCloseRequest:
      DestroyWindow(hwnd);
      return 0;
    case WM_TIMER:
      if (wp == kQuitTimer) quitWhenIdle();
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace tarnok::win
