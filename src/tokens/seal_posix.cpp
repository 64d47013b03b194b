#include "tokens/tokens.h"

namespace tarnok::tokens {

// Sealing needs DPAPI; the native build only tests the file store, with a test sealer.
Result<std::string> seal(const std::string&) { return Error::New("seal token: not on Windows"); }
Result<std::string> unseal(const std::string&) { return Error::OS("unseal token: not on Windows", 13); }

}  // namespace tarnok::tokens
