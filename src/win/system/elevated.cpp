// The elevated steps. The program never elevates itself in place: it starts a second
// copy of itself with "runas" and one internal flag, and waits for its exit code; the
// elevated copy logs the cause of a failure in its own log. On the renewal road only a
// program whose bytes match the signed release's updater, or the current protected copy,
// is ever run elevated, so a tampered game-folder copy cannot make itself the protected
// copy that the uninstall entry names.
#include "win/system/elevated.h"

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <mutex>

#include "app/os.h"
#include "app/pass.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/state.h"
#include "release/release.h"
#include "win/system/held_folder.h"
#include "win/system/install_dir.h"
#include "win/system/process.h"
#include "win/system/registry.h"
#include "win/roads.h"
#include "win/system/shortcuts.h"
#include "win/system/step_log.h"
#include "win/startup.h"
#include "win/winerr.h"

namespace tarnok::win {

namespace fs = std::filesystem;

namespace {

const char* const kMinHelperVersion = "1.0.10";
const char* const kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnok";

std::mutex seamMu;
std::function<bool()> elevationCheck;
std::string programOverride;
std::function<void(const std::string&)> beforeRenewRun;
std::function<void(const std::string&)> afterRenewCopy;
detail::ShellExecuteHook shellExecuteHook;

template <typename T>
T seam(const T& value) {
  std::lock_guard lock(seamMu);
  return value;
}

// ShellExecuteExW, or a test's stand-in for the consent prompt; the system's error code
// when it fails, read before anything else can change it.
DWORD startRunas(SHELLEXECUTEINFOW& info) {
  auto hook = seam(shellExecuteHook);
  BOOL ok = hook ? hook(info) : ShellExecuteExW(&info);
  return ok ? ERROR_SUCCESS : GetLastError();
}

bool elevated() {
  std::function<bool()> check;
  {
    std::lock_guard lock(seamMu);
    check = elevationCheck;
  }
  return check ? check() : app::isElevated();
}

// Reads a whole open file from its start.
Result<std::string> readWhole(HANDLE f, const std::string& path) {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(f, zero, nullptr, FILE_BEGIN)) return lastError("read " + path);
  std::string data;
  char buf[1 << 16];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f, buf, sizeof buf, &got, nullptr)) return lastError("read " + path);
    if (got == 0) return data;
    data.append(buf, got);
  }
}

// The renewal's temporary folder, held open without delete sharing so that nobody can
// rename or swap it while its copy waits for the elevated run; removed with all its
// content (with the player's own rights) when it goes out of scope.
struct RenewFolder {
  fs::path dir;
  Handle held, copy;
  ~RenewFolder() {
    copy.reset();
    held.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Status makeRenewFolder(RenewFolder& out) {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return lastError("temporary folder");
  fs::path base(std::wstring(buf, n));
  for (int attempt = 0; attempt < 10; attempt++) {
    fs::path dir = base / widen("tarnok-renew-" + engine::newUUID());
    if (!CreateDirectoryW(dir.c_str(), nullptr)) {
      if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return lastError("create " + pathToUTF8(dir));
    }
    out.dir = dir;
    out.held.reset(CreateFileW(dir.c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!out.held || !GetFileInformationByHandle(out.held.get(), &info)) return lastError("open " + pathToUTF8(dir));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Error::New(pathToUTF8(dir) + " is a link");
    return {};
  }
  return Error::New("create " + pathToUTF8(base) + "\\tarnok-renew-…: no free name");
}

// Writes the copy, then holds it open for reading only, with writing and deleting shut
// out until the elevated run has ended. The hash is taken through that held handle, so
// what was checked is what runs. Returns the copy's SHA-256.
Result<std::string> placeRenewCopy(RenewFolder& folder, const std::string& data) {
  fs::path path = folder.dir / L"TarnokSetup.exe";
  {
    Handle f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return lastError("create " + pathToUTF8(path));
    size_t done = 0;
    while (done < data.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20)), wrote = 0;
      if (!WriteFile(f.get(), data.data() + done, chunk, &wrote, nullptr)) return lastError("write " + pathToUTF8(path));
      done += wrote;
    }
    if (!CloseHandle(f.release())) return lastError("close " + pathToUTF8(path));
  }
  if (auto hook = seam(afterRenewCopy)) hook(pathToUTF8(path));
  folder.copy.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.copy) return lastError("open " + pathToUTF8(path));
  auto held = readWhole(folder.copy.get(), pathToUTF8(path));
  if (!held) return held.error();
  return crypto::sha256Hex(*held);
}

}  // namespace

namespace detail {

void setElevationCheck(std::function<bool()> check) {
  std::lock_guard lock(seamMu);
  elevationCheck = std::move(check);
}

void setProgramPath(std::string path) {
  std::lock_guard lock(seamMu);
  programOverride = std::move(path);
}

void setBeforeRenewRun(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(seamMu);
  beforeRenewRun = std::move(hook);
}

void setAfterRenewCopy(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(seamMu);
  afterRenewCopy = std::move(hook);
}

void setShellExecuteHook(ShellExecuteHook hook) {
  std::lock_guard lock(seamMu);
  shellExecuteHook = std::move(hook);
}

bool programPathSet() {
  std::lock_guard lock(seamMu);
  return !programOverride.empty();
}

std::string ownProgram() {
  {
    std::lock_guard lock(seamMu);
    if (!programOverride.empty()) return programOverride;
  }
  return programPath(true);
}

}  // namespace detail

Result<uint32_t> runElevated(const std::string& exe, const std::vector<std::string>& args) {
  std::wstring file = widen(exe), params = widen(joinArgs(args)), dir = widen(app::systemDirectory());
  // The step writes its lines where the player cannot reach; they join the player's
  // log once it has ended.
  const StepLogMark mark = stepLogMark();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = dir.c_str();
  info.nShow = SW_HIDE;
  if (DWORD code = startRunas(info); code != ERROR_SUCCESS) {
    if (code == ERROR_CANCELLED)
      return Error::OS("Windows nepotvrdil práva správce (dotaz byl zrušen)", static_cast<long>(code));
    return winError("start " + exe + " as administrator", code);
  }
  Handle process(info.hProcess);
  if (!process) return Error::New("start " + exe + " as administrator: Windows gave no process");
  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) return lastError("wait for " + exe);
  copyStepLog(mark);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return lastError("exit code of " + exe);
  return static_cast<uint32_t>(code);
}

Status elevatedStep(const std::string& exe, const std::string& flag, const std::string& dir) {
  auto code = runElevated(exe, {flag, dir});
  if (!code) return code.error();
  if (*code != 0)
    return Error::New(cat("krok se správcem skončil chybou ", *code,
                          " (podrobnosti v %LOCALAPPDATA%\\Tarnok\\updater.log)"));
  return {};
}

app::InstallStep installElevated() {
  return [](const std::string& chosen) -> Status {
    std::string dir = cleanWindowsPath(chosen);
    // The elevated step refuses such a folder too; here the player learns why.
    if (foreignFolder(dir)) return Error::New(kForeignFolderMsg);
    if (elevated()) {
      TARNOK_TRY(installSystemStep(dir));
    } else {
      std::string exe = detail::ownProgram();
      if (exe.empty()) return lastError("own program path");
      TARNOK_TRY(elevatedStep(exe, "--install-system", dir));
    }
    // With the player's own rights, which the system step has just extended to the folder.
    if (Status s = placeExe(dir, "TarnokUpdater.exe"); !s) return s.error().Wrap("kopie updateru");
    return {};
  };
}

Status installSystemStep(const std::string& folder) {
  std::string dir = cleanWindowsPath(folder);
  TARNOK_TRY(checkInstallDir(dir));
  logLine("install-system " + dir);
  // The folder is made and held part by part from the drive root, and judged again by
  // what the held handle really is; the rights go on that handle.
  auto held = HeldFolder::Open(dir, true);
  if (held) {
    auto real = held->finalPath();
    if (!real) return real.error();
    TARNOK_TRY(checkInstallDir(*real));
    TARNOK_TRY(grantUsers(*held, dir));
  } else if (auto* link = held.error().as<ErrLinkOnPath>()) {
    logLine("icacls: " + dir + " vede přes odkaz (junction/symlink) " + link->part + ", práva neměním");
  } else {
    return held.error();
  }
  if (Status s = placeExe(helperDir(), "TarnokSetup.exe"); !s) return s.error().Wrap("chráněná kopie instalátoru");
  if (Status s = writeRegistry(dir); !s) return s.error().Wrap("registry");
  if (Status s = writeShortcuts(dir); !s) logLine("shortcuts: " + s.error().text());
  return {};
}

bool helperOutdated(const std::string& folder) {
  std::string dir = cleanWindowsPath(folder);
  std::string helper = helperPath();
  if (!exists(helper)) {
    // An entry that names the game folder's own copy as the uninstaller must be rewritten.
    auto command = readMachineString(kUninstallKey, "UninstallString");
    if (!command) return false;
    return lowerUnicode(*command).find(lowerUnicode(joinPath(dir, "TarnokUpdater.exe"))) != std::string::npos;
  }
  ChildOptions opt;
  opt.dir = app::systemDirectory();
  opt.limitMs = 10000;
  opt.collectErrors = false;
  auto run = runHidden(helper, {"--version"}, opt);
  Error why;
  if (!run) {
    why = run.error();
  } else if (run->code != 0) {
    why = Error::New(cat("exit status ", run->code));
  } else if (std::string version = app::parseUpdaterVersion(run->output); !version.empty()) {
    return release::Compare(version, kMinHelperVersion) < 0;
  } else {
    why = Error::New("no version in its answer " + quote(std::string(trimSpace(run->output))));
  }
  logLine("protected copy version unknown (" + why.text() + "): renewing");
  return true;
}

Status renewSystem(const std::string& folder, const std::string& updaterSHA) {
  std::string dir = cleanWindowsPath(folder);
  if (elevated()) return installSystemStep(dir);
  if (updaterSHA.empty()) return Error::New("vydání nemá updater, chráněnou část nejde ověřit");

  std::string exe;
  auto image = openOwnImage(exe);
  if (!image) return image.error();
  auto bytes = readWhole(image->get(), exe);
  if (!bytes) return bytes.error();
  if (crypto::sha256Hex(*bytes) == updaterSHA) {
    RenewFolder temp;
    TARNOK_TRY(makeRenewFolder(temp));
    if (auto sha = placeRenewCopy(temp, *bytes); !sha || *sha != updaterSHA)
      return Error::New("dočasná kopie updateru nesedí s vydáním");
    std::string copy = pathToUTF8(temp.dir / L"TarnokSetup.exe");
    if (auto hook = seam(beforeRenewRun)) hook(copy);
    TARNOK_TRY(elevatedStep(copy, "--install-system", dir));
    auto placed = app::fileSHA(helperPath());
    if (!placed) return Error::New("chráněná část po obnově nesedí s vydáním (" + placed.error().text() + ")");
    if (*placed != updaterSHA)
      return Error::New("chráněná část po obnově nesedí s vydáním (SHA-256 " + *placed + ")");
    logLine(std::string("protected copy renewed to ") + app::appVersion);
    return {};
  }
  if (exists(helperPath()) && !helperOutdated(dir)) return elevatedStep(helperPath(), "--install-system", dir);
  return Error::New("tento updater nesedí s podepsaným vydáním, chráněnou část neobnovím");
}

}  // namespace tarnok::win
