// A certificate authority of a test's own and a server certificate it issued
// for 127.0.0.1, made with the openssl command in a directory of the test.
//
// Only tests include this header.
#pragma once

#include <string>

#include "base/error.h"

namespace quorvel::testutil {

struct TestCa {
  std::string caFile;       // the authority's certificate (PEM)
  std::string certFile;     // the server's certificate, issued by it, for IP 127.0.0.1
  std::string keyFile;      // the server's private key
  std::string otherCaFile;  // another authority, which issued nothing here
};

// Writes the files into dir (which must exist). Fails with openssl's
// message when a step fails.
Result<TestCa> makeTestCa(const std::string& dir);

}  // namespace quorvel::testutil
