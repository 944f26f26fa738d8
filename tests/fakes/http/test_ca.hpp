#pragma once
// A certificate authority made at test time, with one server certificate for
// 127.0.0.1, ::1 and localhost signed by it. The PEM files live in a temporary folder
// that is removed with the object.
#include <string>

namespace vtr::fakes {

class TestCa {
 public:
  TestCa();  // throws std::runtime_error when OpenSSL fails
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& ca_file() const { return ca_file_; }      // the CA certificate, to trust
  const std::string& cert_file() const { return cert_file_; }  // the server certificate
  const std::string& key_file() const { return key_file_; }    // the server's private key

 private:
  void make_files();
  std::string dir_, ca_file_, cert_file_, key_file_;
};

}  // namespace vtr::fakes
