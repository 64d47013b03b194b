// The updater's window: one fixed-size Win32 window with ten controls, rendered from
// copies of the controller's view. Everything here runs on the main thread except the
// three UI calls, which the controller makes from its worker.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/controller.h"
#include "win/window/banner.h"
#include "win/window/owners.h"
#include "win/window/taskbar.h"

namespace tarnok::win {

// Private messages: a view changed (from any thread); the controller's loop has ended.
inline constexpr UINT kRenderRequest = WM_APP + 1;
inline constexpr UINT kCloseRequest = WM_APP + 2;

// Control identifiers.
enum : int {
  idTitle = 101,
  idDetail = 102,
  idCode = 103,
  idFolder = 104,
  idBrowse = 105,
  idProgress = 106,
  idStatus = 107,
  idPrimary = 108,
  idSecond = 109,
  idClose = 110,
};

// The grey status line: account, game release and the updater's version, joined by " · ".
std::string statusLine(const app::View& v);
// The folder the player typed, trimmed and cleaned.
std::string typedFolder(const std::string& text);
// What the folder browser proposes for a chosen folder: a folder named Tarnok or one that
// already holds the game stays as it is; any other gets a Tarnok subfolder.
std::string proposedFolder(const std::string& chosen);

class Gui : public app::UI {
 public:
  Gui(std::shared_ptr<app::Controller> c, std::shared_ptr<Taskbar> taskbar)
      : c_(std::move(c)), taskbar_(std::move(taskbar)) {}

  // Creates the window, runs the controller on a worker and the message loop here.
  int run(const app::InstallStep& install, bool repair);
  LRESULT proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  bool Ask(const std::string& title, const std::string& text) override;
  void Changed() override;
  void OpenURL(const std::string& url) override;

 private:
  using Action = std::function<void()>;

  int px(double units) const { return static_cast<int>(units * scale_ + 0.5); }
  HFONT font(int points, int weight, const wchar_t* face);
  HWND child(const wchar_t* cls, const std::string& text, DWORD style, DWORD exStyle, int id, int x, int y, int w,
             int h, HFONT f);
  void createControls();
  void setText(HWND h, const std::string& text);
  std::string getText(HWND h);
  void show(HWND h, bool on);
  void button(int id, const std::string& caption, Action a);
  void setMarquee(bool on);
  void click(int id);
  void close();
  // Cancels the controller and closes the window, at once or when writing has ended.
  void quit();
  void quitWhenIdle();
  // The game runs and the next release's pre-load goes on: the window goes away, the
  // process works on at a lower priority and ends with the pre-load, or gives way to
  // another start for the same folder.
  void background();
  void writingNotice();

  void render();
  void showTaskbar(const app::View& v, app::Stage before);
  // The system menu's submenu of download speeds; pickSpeed handles a choice from it.
  void addSpeedMenu();
  void checkSpeed(int64_t rate);
  bool pickSpeed(UINT id);
  Action playAction(const app::View& v);
  void install();
  std::string browse();

  static constexpr UINT_PTR kQuitTimer = 1;

  std::shared_ptr<app::Controller> c_;
  HWND hwnd_ = nullptr;
  std::map<int, HWND> ctl_;
  double scale_ = 1.0;
  bool marquee_ = false;
  std::string lastDir_;
  Action primary_, second_;
  app::Stage stage_ = app::StageWorking;
  HFONT fontTitle_ = nullptr, fontText_ = nullptr, fontCode_ = nullptr, fontSmall_ = nullptr;
  std::unique_ptr<Banner> banner_;
  std::vector<GdiOwner<HFONT>> fonts_;
  std::shared_ptr<Taskbar> taskbar_;
  TaskbarState taskbarShown_;
  UINT buttonCreated_ = 0;  // the registered message "TaskbarButtonCreated"
  HMENU speedMenu_ = nullptr;
};

}  // namespace tarnok::win
