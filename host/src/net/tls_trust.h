// Which certificate authorities a TLS transfer trusts: the system's store. A test program links a
// definition of test_ca_file() naming the authority of its own servers, which is then trusted in
// place of the store; the shipped program has no definition (the weak reference stays null), and
// nothing at run time can change that.
#pragma once

namespace talvora::net {

[[gnu::weak]] const char* test_ca_file();

// The file to trust in place of the system's store, or null for the store.
inline const char* ca_file_override() {
  return test_ca_file ? test_ca_file() : nullptr;
}

}  // namespace talvora::net
