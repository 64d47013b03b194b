// The window's small rules that need no screen: the status line, the typed folder and
// the folder browser's proposal. The window itself is tested under X by gui_test.py.
#include "win/window/window.h"

#include <shobjidl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/os.h"
#include "base/paths.h"
#include "win/window/taskbar.h"

namespace tarnok::win {
namespace {

// The shell's taskbar object as the window's taskbar sees it: every progress call recorded
// as "state <flags>" or "value <done>/<total>".
class FakeTaskbarList : public ITaskbarList3 {
 public:
  // Kept in call order, so a test can check that the state comes before the value. Tests clear it
  // between steps to see just the calls of one step.
  std::vector<std::string> calls;
  bool initialised = false;
  // Starts at 1 for the test's own hold on the object. A taskbar that takes and gives back its
  // reference brings the count back to 1.
  LONG refs = 1;

  // The comma expression nulls the out pointer before returning the error, as COM requires of a
  // failed query.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override { return *out = nullptr, E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Counts without deleting at zero: the tests keep this object on the stack.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE HrInit() override { return initialised = true, S_OK; }
  // The methods answering E_NOTIMPL record nothing, so a call to one of them would not show up in
  // calls.
  HRESULT STDMETHODCALLTYPE AddTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ActivateTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetActiveAlt(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MarkFullscreenWindow(HWND, WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetProgressValue(HWND, ULONGLONG done, ULONGLONG total) override {
    calls.push_back("value " + std::to_string(done) + "/" + std::to_string(total));
    return S_OK;
  }
  // Flags are written in decimal, so TBPF_NORMAL (0x2) becomes "state 2".
  HRESULT STDMETHODCALLTYPE SetProgressState(HWND, TBPFLAG flags) override {
    calls.push_back("state " + std::to_string(flags));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterTab(HWND, HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetTabOrder(HWND, HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetTabActive(HWND, HWND, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ThumbBarAddButtons(HWND, UINT, LPTHUMBBUTTON) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ThumbBarUpdateButtons(HWND, UINT, LPTHUMBBUTTON) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ThumbBarSetImageList(HWND, HIMAGELIST) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOverlayIcon(HWND, HICON, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetThumbnailTooltip(HWND, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetThumbnailClip(HWND, RECT*) override { return E_NOTIMPL; }
};

TEST(Taskbar, ShowsTheStateOnceTheButtonExists) {
  FakeTaskbarList list;
  int made = 0;
  // Stands in for creating the shell object. The pointer handed out carries a reference of its
  // own, hence the AddRef: the count goes from 1 to 2 here.
  auto bar = systemTaskbar([&](ITaskbarList3** out) {
    made++;
    list.AddRef();
    *out = &list;
    return S_OK;
  });
  // Any non-null number will do as a handle, since the fake never looks at it.
  HWND w = reinterpret_cast<HWND>(0x1234);
  // Before the button exists nothing can be shown; the last state waits for it.
  bar->show(w, {TaskbarState::Indeterminate});
  // Replaces the waiting Indeterminate state: after buttonCreated the calls hold no "state 1". The
  // 250 is in thousandths, so it arrives as 250/1000.
  bar->show(w, {TaskbarState::Normal, 250});
  EXPECT_TRUE(list.calls.empty());
  bar->buttonCreated(w);
  EXPECT_TRUE(list.initialised);
  EXPECT_EQ(list.calls, (std::vector<std::string>{"state 2", "value 250/1000"}));  // TBPF_NORMAL
  // Only Normal sends a value after its state. The order matters: None comes last and is the state
  // the restart check below expects to be repeated.
  struct {
    TaskbarState s;
    std::vector<std::string> calls;
  } cases[] = {
      {{TaskbarState::Normal, 1000}, {"state 2", "value 1000/1000"}},
      {{TaskbarState::Indeterminate}, {"state 1"}},  // TBPF_INDETERMINATE
      {{TaskbarState::Error}, {"state 4"}},          // TBPF_ERROR
      {{TaskbarState::None}, {"state 0"}},           // TBPF_NOPROGRESS
  };
  for (auto& c : cases) {
    list.calls.clear();
    bar->show(w, c.s);
    EXPECT_EQ(list.calls, c.calls) << c.s.kind;
  }
  // Explorer restarted: the new button gets the current state again, from the same object.
  list.calls.clear();
  bar->buttonCreated(w);
  EXPECT_EQ(list.calls, (std::vector<std::string>{"state 0"}));
  EXPECT_EQ(made, 1);
  // Destroying the taskbar must drop the reference taken in the factory, 2 back to 1.
  bar.reset();
  EXPECT_EQ(list.refs, 1);  // released
}

TEST(Taskbar, NoTaskbarObjectCostsNothing) {
  int made = 0;
  // The factory fails and leaves the out pointer untouched. The failure has to be remembered, or
  // the second buttonCreated would raise made to 2.
  auto bar = systemTaskbar([&](ITaskbarList3**) { return made++, REGDB_E_CLASSNOTREG; });
  HWND w = reinterpret_cast<HWND>(0x1234);
  bar->buttonCreated(w);
  bar->show(w, {TaskbarState::Normal, 10});
  bar->buttonCreated(w);
  EXPECT_EQ(made, 1);  // asked once, not at every render
}

TEST(Taskbar, FollowsTheStagesOfTheView) {
  app::View v;
  v.Stage = app::StageWorking;
  // Working without any counts gives no fraction to show, so the bar is indeterminate.
  EXPECT_EQ(taskbarFor(v), TaskbarState{TaskbarState::Indeterminate});
  v.Done = 512;
  v.Total = 1024;
  // 512 of 1024 is half, scaled to thousandths: 500.
  EXPECT_EQ(taskbarFor(v), (TaskbarState{TaskbarState::Normal, 500}));
  v.Stage = app::StageFailed;
  // Done and Total are still set here and below, so this also proves that the stage outranks
  // leftover counts.
  EXPECT_EQ(taskbarFor(v), TaskbarState{TaskbarState::Error});
  for (auto s : {app::StageReady, app::StageInstall, app::StageSignIn}) {
    v.Stage = s;
    EXPECT_EQ(taskbarFor(v), TaskbarState{}) << s;
  }
  // Arguments are the stage before and the stage after. Working or signing in that turns into
  // Ready or Failed counts as an end; staying at Ready does not, so a repeated render reports
  // nothing new.
  EXPECT_TRUE(passEnded(app::StageWorking, app::StageReady));
  EXPECT_TRUE(passEnded(app::StageSignIn, app::StageFailed));
  EXPECT_FALSE(passEnded(app::StageReady, app::StageReady));
  EXPECT_FALSE(passEnded(app::StageWorking, app::StageInstall));
  EXPECT_FALSE(passEnded(app::StageFailed, app::StageWorking));
}

TEST(Window, StatusLineJoinsAccountReleaseAndVersion) {
  app::View v;
  const std::string updater = std::string("updater ") + app::appVersion;
  EXPECT_EQ(statusLine(v), updater);
  v.Release = "2025.3";
  EXPECT_EQ(statusLine(v), "hra 2025.3 · " + updater);
  v.Account = "Šárka";
  EXPECT_EQ(statusLine(v), "Přihlášený účet: Šárka · hra 2025.3 · " + updater);
  // An empty part disappears together with its separator, leaving no doubled dot between account
  // and version.
  v.Release = "";
  EXPECT_EQ(statusLine(v), "Přihlášený účet: Šárka · " + updater);
}

TEST(Window, TypedFolderIsTrimmedAndCleaned) {
  EXPECT_EQ(typedFolder("  D:\\Hry\\Tarnok\\  "), "D:\\Hry\\Tarnok");
  EXPECT_EQ(typedFolder("\tD:/Hry//./Tarnok/\n"), "D:\\Hry\\Tarnok");
  // A drive root keeps its backslash: "D:" alone would mean the current folder on that drive.
  EXPECT_EQ(typedFolder("D:\\"), "D:\\");
  EXPECT_EQ(typedFolder("   "), ".");  // refused by the folder check like any relative path
}

TEST(Window, BrowserProposesATarnokSubfolder) {
  EXPECT_EQ(proposedFolder("D:\\Games"), "D:\\Games\\Tarnok");
  EXPECT_EQ(proposedFolder("D:\\"), "D:\\Tarnok");
  // The last folder name is compared whole and without regard to case, and its spelling is kept.
  // Tarnok2 below is therefore a different name and gets a subfolder.
  EXPECT_EQ(proposedFolder("D:\\Games\\tarnok"), "D:\\Games\\tarnok");
  EXPECT_EQ(proposedFolder("D:\\Games\\TARNOK\\"), "D:\\Games\\TARNOK");
  EXPECT_EQ(proposedFolder("D:\\Games\\Tarnok2"), "D:\\Games\\Tarnok2\\Tarnok");

  // A folder that already holds the game stays as it is, whatever its name.
  auto dir = std::filesystem::temp_directory_path() / "tarnok-window-test" / "UO";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // proposal looks for it. Without it, a folder named UO would get "\Tarnok" appended.
  std::ofstream(dir / "tarnok-updater.json") << "{}";
  std::string path = pathToUTF8(dir);
  EXPECT_EQ(proposedFolder(path), cleanWindowsPath(path));
  // Removes the parent, since create_directories made both levels.
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace tarnok::win
