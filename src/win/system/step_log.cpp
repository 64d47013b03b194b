/*
 * Carries an elevated step's log lines back to the process that launched it. The launcher takes a
 * mark before the step and passes it to copyStepLog afterwards; in between, the step replaces the
 * file through openStepLog.
 */
#include "win/system/step_log.h"

#include <fstream>
#include <memory>

#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/root.h"
#include "win/system/install_dir.h"

namespace tarnok::win {

namespace {
const char* const kStepLog = "system-step.log";
constexpr std::streamsize kMostCopied = 1 << 20;  // a step writes a few lines
}  // namespace

std::string stepLogPath() { return joinPath(helperDir(), kStepLog); }

std::function<void()> openStepLog(bool console) {
  auto folder = engine::Root::Make(pathFromUTF8(helperDir()));
  if (!folder) return [] {};
  (void)folder->remove(kStepLog);
  auto f = folder->create(kStepLog, 0644);
  if (!f) return [] {};
  // Copies of the lambda share this one open file, which lives until the last copy is gone.
  auto file = std::make_shared<engine::OpenFile>(std::move(*f));
  return logTo([file](std::string_view text) { (void)file->write(text.data(), text.size()); }, console);
}

StepLogMark stepLogMark() {
  StepLogMark m;
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (GetFileAttributesExW(widen(stepLogPath()).c_str(), GetFileExInfoStandard, &a)) {
    m.present = true;
    m.written = a.ftLastWriteTime;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined; high 1 and low 5
    // give 4294967301.
    m.size = (uint64_t(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
  }
  return m;
}

void copyStepLog(const StepLogMark& before) {
  StepLogMark now = stepLogMark();
  if (!now.present) return;
  // Same time and size means no step wrote since the mark, so old lines are not copied twice.
  if (before.present && CompareFileTime(&before.written, &now.written) == 0 && before.size == now.size) return;
  std::ifstream in(pathFromUTF8(stepLogPath()), std::ios::binary);
  std::string text(static_cast<size_t>(kMostCopied), '\0');
  in.read(text.data(), kMostCopied);
  // A file shorter than the limit ends the read early; gcount cuts off the unused zero bytes, and
  // is 0 if the open failed.
  text.resize(static_cast<size_t>(in.gcount()));
  logCopied(text);
}

}  // namespace tarnok::win
