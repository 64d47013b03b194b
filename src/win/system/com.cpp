/*
 * Drives COM automation objects by member name, with arguments given as text. createObject turns a
 * ProgID into an object; the method and property helpers all go through invoke, which looks up the
 * member's id, packs the arguments and turns a failure into an Error. COM must be initialised on
 * the calling thread beforehand, and ComApartment::status tells whether its start succeeded. The
 * object passed to a helper must not be null.
 */
#include "win/system/com.h"

#include "base/strings.h"
#include "win/winerr.h"

namespace tarnok::win {

namespace {

// The texts a failing call may leave in its exception record, freed on every way out.
struct ExceptionInfo {
  EXCEPINFO info{};
  // Fields the call left untouched are null from the initialiser, and SysFreeString ignores null.
  ~ExceptionInfo() {
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
  }
};

// Text arguments in the reverse order IDispatch::Invoke expects, cleared on destruction.
class Arguments {
 public:
  explicit Arguments(const std::vector<std::string>& texts) : v_(texts.size()) {
    for (size_t i = 0; i < texts.size(); i++) {
      // For the texts {"a", "b"}, "a" goes to index 1 and "b" to index 0.
      VARIANT& v = v_[texts.size() - 1 - i];
      VariantInit(&v);
      V_VT(&v) = VT_BSTR;
      V_BSTR(&v) = SysAllocString(widen(texts[i]).c_str());
    }
  }
  // A copy would free the same strings twice.
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  ~Arguments() {
    for (auto& v : v_) VariantClear(&v);
  }
  VARIANT* data() { return v_.empty() ? nullptr : v_.data(); }
  UINT size() const { return static_cast<UINT>(v_.size()); }

 private:
  std::vector<VARIANT> v_;
};

Error comError(const std::string& what, HRESULT hr, const ExceptionInfo* ex = nullptr) {
  // The exception record means something only with DISP_E_EXCEPTION; other codes are reported by
  // their number through winError.
  if (hr == DISP_E_EXCEPTION && ex && ex->info.bstrDescription)
    return Error::OS(what + ": " + narrow(ex->info.bstrDescription), static_cast<long>(hr));
  return winError(what, static_cast<DWORD>(hr));
}

Status invoke(IDispatch* obj, const std::string& name, WORD flags, const std::vector<std::string>& args,
              VARIANT* result) {
  // GetIDsOfNames takes non-const strings, so the name needs a mutable copy.
  std::wstring wname = widen(name);
  LPOLESTR names[] = {wname.data()};
  DISPID id = 0;
  HRESULT hr = obj->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return comError(name, hr);
  Arguments argv(args);
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS params{argv.data(), nullptr, argv.size(), 0};
  // A property put must pass the new value as a named argument with this special id; ordinary
  // calls have positional arguments only.
  if (flags == DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  ExceptionInfo ex;
  UINT badArg = 0;
  hr = obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &ex.info, &badArg);
  if (FAILED(hr)) return comError(name, hr, &ex);
  return {};
}

}  // namespace

Status ComApartment::status() const {
  if (FAILED(hr_)) return comError("COM", hr_);
  return {};
}

Result<ComPtr<IDispatch>> createObject(const std::string& progID) {
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(widen(progID).c_str(), &clsid);
  if (FAILED(hr)) return comError(progID, hr);
  ComPtr<IDispatch> obj;
  // Accepts a server loaded into this process as well as one running in its own.
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch,
                        reinterpret_cast<void**>(obj.put()));
  if (FAILED(hr)) return comError(progID, hr);
  return obj;
}

Result<ComPtr<IDispatch>> callForObject(IDispatch* obj, const std::string& method,
                                        const std::vector<std::string>& args) {
  Variant result;
  TARNOK_TRY(invoke(obj, method, DISPATCH_METHOD, args, result.put()));
  const VARIANT& v = result.get();
  ComPtr<IDispatch> out;
  // Both variant types hold their pointer in the same place and IDispatch derives from IUnknown,
  // so V_UNKNOWN reads either. A null pointer falls through to the error below.
  if ((V_VT(&v) == VT_DISPATCH || V_VT(&v) == VT_UNKNOWN) && V_UNKNOWN(&v)) {
    // QueryInterface adds a reference for out, so the object outlives the variant it came in.
    HRESULT hr = V_UNKNOWN(&v)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out.put()));
    if (FAILED(hr)) return comError(method, hr);
    return out;
  }
  return Error::New(cat(method, ": the result is not an object (variant type ", V_VT(&v), ")"));
}

Status callMethod(IDispatch* obj, const std::string& method) {
  Variant result;
  // A returned value is received and dropped; only success or failure is passed on.
  return invoke(obj, method, DISPATCH_METHOD, {}, result.put());
}

Status putText(IDispatch* obj, const std::string& property, const std::string& value) {
  return invoke(obj, property, DISPATCH_PROPERTYPUT, {value}, nullptr);
}

Result<std::string> getText(IDispatch* obj, const std::string& property) {
  Variant result;
  TARNOK_TRY(invoke(obj, property, DISPATCH_PROPERTYGET, {}, result.put()));
  Variant text;
  // Converts other types, such as a number, to text; a value with no text form becomes an error.
  HRESULT hr = VariantChangeType(text.put(), const_cast<VARIANT*>(&result.get()), 0, VT_BSTR);
  if (FAILED(hr)) return comError(property, hr);
  // A null BSTR stands for the empty string. The length comes from the BSTR itself, so embedded
  // nulls don't cut the text.
  BSTR b = V_BSTR(&text.get());
  return b ? narrow(std::wstring_view(b, SysStringLen(b))) : std::string();
}

}  // namespace tarnok::win
