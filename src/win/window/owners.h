// Small owners for the window's GDI and COM handles, so that every handle is released
// on every way out of the function that made it.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <memory>
#include <type_traits>

namespace tarnok::win {

struct GdiObjectFree {
  void operator()(HGDIOBJ h) const { DeleteObject(h); }
};
struct DcFree {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
struct ComFree {
  void operator()(IUnknown* p) const { p->Release(); }
};
struct CoTaskFree {
  void operator()(void* p) const { CoTaskMemFree(p); }
};

// A font, brush or bitmap, deleted with DeleteObject.
template <class H>
using GdiOwner = std::unique_ptr<std::remove_pointer_t<H>, GdiObjectFree>;
// A memory device context from CreateCompatibleDC.
using DcOwner = std::unique_ptr<std::remove_pointer_t<HDC>, DcFree>;
// One reference to a COM object.
template <class T>
using ComOwner = std::unique_ptr<T, ComFree>;
// Memory the shell hands out with CoTaskMemAlloc (item lists).
template <class T>
using CoTaskOwner = std::unique_ptr<T, CoTaskFree>;

}  // namespace tarnok::win
