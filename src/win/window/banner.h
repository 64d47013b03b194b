// The picture across the top of the window.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"
#include "win/window/owners.h"

namespace tarnok::win {

// A decoded picture held in a memory device context, ready to be stretched.
struct Banner {
  int32_t w = 0, h = 0;
  DcOwner dc;
  GdiOwner<HBITMAP> bitmap;
  HGDIOBJ previous = nullptr;  // the context's own bitmap, put back before deleting ours

  Banner() = default;
  Banner(const Banner&) = delete;
  Banner& operator=(const Banner&) = delete;
  ~Banner() {
    if (dc && previous) SelectObject(dc.get(), previous);
  }
  HDC hdc() const { return dc.get(); }
};

// Decodes a JPEG into a 32-bit top-down bitmap. COM must be initialised on this thread.
Result<std::unique_ptr<Banner>> decodeBanner(std::span<const uint8_t> jpeg);
// The banner carried inside the program (resource "BANNER"), or none. Every way to none
// (no resource, a picture that cannot be decoded or placed in a bitmap) is logged, so a
// window without its picture can be explained from the log.
std::unique_ptr<Banner> loadBanner();
// Stretches the banner over the 560 × 100 strip at the top of the client area.
void paintBanner(HWND hwnd, const Banner* banner, double scale);

}  // namespace tarnok::win
