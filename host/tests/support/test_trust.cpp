// Linked into a test program: the HTTP client trusts the test certificate authority (made in the
// build folder before the tests run) in place of the system's store.
namespace talvora::net {

const char* test_ca_file() {
  return TALVORA_TEST_CA_FILE;
}

}  // namespace talvora::net
