// COM automation for the shell's scripting objects: the calling thread's apartment,
// owners for interface pointers and VARIANTs (and the BSTRs inside them), each
// released exactly once on every way out, and late-bound calls by name through IDispatch.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnok::win {

// An interface pointer released on destruction.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already holds.
  explicit ComPtr(T* p) : p_(p) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For functions that hand out a new reference; any previous one is released first.
  T** put() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// A VARIANT cleared on destruction (which frees its text or releases its object).
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v_); }
  // For functions that fill a result; the previous content is cleared first.
  VARIANT* put() {
    VariantClear(&v_);
    return &v_;
  }
  const VARIANT& get() const { return v_; }

 private:
  VARIANT v_;
};

// COM for this thread as a single-threaded apartment, for the owner's lifetime. An
// apartment that was already there counts; CoUninitialize follows every success.
class ComApartment {
 public:
  ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  Status status() const;

 private:
  HRESULT hr_;
};

// An automation object by its ProgID, as IDispatch.
Result<ComPtr<IDispatch>> createObject(const std::string& progID);
// Calls a method with text arguments and returns the object it gives back.
Result<ComPtr<IDispatch>> callForObject(IDispatch* obj, const std::string& method,
                                        const std::vector<std::string>& args);
// Calls a method without arguments; its result is dropped.
Status callMethod(IDispatch* obj, const std::string& method);
// Sets a property to a text.
Status putText(IDispatch* obj, const std::string& property, const std::string& value);
// Reads a property as text.
Result<std::string> getText(IDispatch* obj, const std::string& property);

}  // namespace tarnok::win
