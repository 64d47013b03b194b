// The banner is decoded once through WIC (the system's own JPEG decoder) into a DIB
// section that stays selected in a memory context for the life of the window; painting
// is then a single StretchBlt with halftone filtering, which keeps the picture smooth
// when the window is scaled for a high DPI.
#include "win/window/banner.h"

#include <wincodec.h>

#include <cstdio>
#include <vector>

#include "base/log.h"
#include "base/strings.h"

namespace tarnok::win {

namespace {

// Lets each COM call below be checked in one expression: success gives an empty Status, failure an
// Error that names the step, such as "frame: HRESULT 0x" and eight hex digits.
Status hr(HRESULT h, const char* what) {
  if (SUCCEEDED(h)) return {};
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(h));
  return Error::New(cat(what, ": HRESULT ", code));
}

// Takes over the reference the creating call already counted, so there is no AddRef here; the
// owner's Release balances it.
template <class T>
ComOwner<T> own(T* p) {
  return ComOwner<T>(p);
}

// Pixels of the first frame as 32-bit BGRX rows, top row first.
Status decodePixels(std::span<const uint8_t> jpeg, UINT& w, UINT& h, std::vector<uint8_t>& pixels) {
  IWICImagingFactory* f = nullptr;
  TARNOK_TRY(hr(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&f)),
                "WIC factory"));
  auto factory = own(f);
  IWICStream* s = nullptr;
  TARNOK_TRY(hr(factory->CreateStream(&s), "stream"));
  auto stream = own(s);
  // The stream reads the caller's bytes in place, so jpeg has to stay valid until CopyPixels has
  // run.
  TARNOK_TRY(hr(stream->InitializeFromMemory(const_cast<BYTE*>(jpeg.data()), static_cast<DWORD>(jpeg.size())),
                "stream"));
  IWICBitmapDecoder* d = nullptr;
  TARNOK_TRY(hr(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, &d),
                "decoder"));
  auto decoder = own(d);
  IWICBitmapFrameDecode* fr = nullptr;
  TARNOK_TRY(hr(decoder->GetFrame(0, &fr), "frame"));
  auto frame = own(fr);
  IWICFormatConverter* cv = nullptr;
  TARNOK_TRY(hr(factory->CreateFormatConverter(&cv), "converter"));
  auto converter = own(cv);
  // Whatever pixel format the JPEG decodes to, the rest of the code sees four bytes per pixel.
  TARNOK_TRY(hr(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGR, WICBitmapDitherTypeNone, nullptr,
                                      0.0, WICBitmapPaletteTypeCustom),
                "convert"));
  TARNOK_TRY(hr(converter->GetSize(&w, &h), "size"));
  // The upper bound also keeps the later arithmetic in range: 8192 * 8192 * 4 is 268435456 bytes,
  // which fits the UINT that CopyPixels takes.
  if (w == 0 || h == 0 || w > 8192 || h > 8192) return Error::New(cat("unexpected size ", w, "x", h));
  pixels.assign(size_t(w) * h * 4, 0);
  // A null rectangle means the whole picture. The stride is w * 4 without padding, so a picture
  // 560 pixels wide has rows of 2240 bytes.
  TARNOK_TRY(hr(converter->CopyPixels(nullptr, w * 4, static_cast<UINT>(pixels.size()), pixels.data()), "pixels"));
  return {};
}

}  // namespace

Result<std::unique_ptr<Banner>> decodeBanner(std::span<const uint8_t> jpeg) {
  UINT w = 0, h = 0;
  std::vector<uint8_t> pixels;
  TARNOK_TRY(decodePixels(jpeg, w, h, pixels));

  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = static_cast<LONG>(w);
  bi.bmiHeader.biHeight = -static_cast<LONG>(h);  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;

  auto b = std::make_unique<Banner>();
  b->dc.reset(CreateCompatibleDC(nullptr));
  if (!b->dc) return Error::New("no memory context");
  void* bits = nullptr;
  b->bitmap.reset(CreateDIBSection(b->dc.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  // On this way out previous is still null, so Banner's destructor selects nothing back.
  if (!b->bitmap || !bits) return Error::New("no bitmap");
  auto* out = static_cast<uint8_t*>(bits);
  // Both buffers have rows of w * 4 bytes in the same top-down order, so one index serves both.
  // The fourth byte carries no colour and is set to a fixed 255.
  for (size_t i = 0; i < pixels.size(); i += 4) {
    out[i] = pixels[i];          // blue
    out[i + 1] = pixels[i + 1];  // green
    out[i + 2] = pixels[i + 2];  // red
    out[i + 3] = 255;
  }
  // A bitmap should not be deleted while it is selected, so the destructor needs the old one to
  // put back first.
  b->previous = SelectObject(b->dc.get(), b->bitmap.get());
  b->w = static_cast<int32_t>(w);
  b->h = static_cast<int32_t>(h);
  return b;
}

std::unique_ptr<Banner> loadBanner() {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC res = FindResourceW(self, L"BANNER", MAKEINTRESOURCEW(10));  // RT_RCDATA
  HGLOBAL data = res ? LoadResource(self, res) : nullptr;
  // The locked bytes are part of the loaded program, so nothing here frees them.
  const void* bytes = data ? LockResource(data) : nullptr;
  if (!bytes) {
    logLine("banner: the program carries no banner picture");
    return nullptr;
  }
  auto b = decodeBanner({static_cast<const uint8_t*>(bytes), SizeofResource(self, res)});
  if (!b) {
    logLine("banner: " + b.error().text());
    return nullptr;
  }
  return std::move(*b);
}

void paintBanner(HWND hwnd, const Banner* banner, double scale) {
  PAINTSTRUCT ps;
  // BeginPaint and EndPaint run even without a banner: they validate the update region, and
  // otherwise Windows would keep sending WM_PAINT.
  HDC dc = BeginPaint(hwnd, &ps);
  if (banner) {
    SetStretchBltMode(dc, HALFTONE);
    // Setting HALFTONE mode requires the brush origin to be set again afterwards, or the brush can
    // be misaligned.
    SetBrushOrgEx(dc, 0, 0, nullptr);
    // Adding 0.5 before the cast rounds to the nearest pixel; at scale 1.25 the strip is 700 by
    // 125.
    StretchBlt(dc, 0, 0, static_cast<int>(560 * scale + 0.5), static_cast<int>(100 * scale + 0.5), banner->hdc(), 0,
               0, banner->w, banner->h, SRCCOPY);
  }
  EndPaint(hwnd, &ps);
}

}  // namespace tarnok::win
