/*
 * Makes short-lived test certificates by running the openssl command step by step: two self-signed
 * authorities, then a server key and request, which the first authority signs. The steps pass data
 * on through files in the caller's directory, so their order matters.
 */
#include "testutil/test_ca.h"

#include "base/fileutil.h"
#include "testutil/process.h"

namespace quorvel::testutil {

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

Result<> runOpenssl(std::vector<std::string> args) {
  args.insert(args.begin(), kOpenssl);
  const ProcessResult r = runProcess(args);
  // A timeout or a signal gives -1 and so fails too. args[1] is the subcommand now that the path
  // is in front, as in "req failed: ...".
  if (r.exitCode != 0) return fail(errorf("{} failed: {}", args[1], r.err));
  return {};
}

// A self-signed authority certificate and its key.
Result<> makeAuthority(const std::string& dir, const std::string& name, const std::string& cn) {
  // -nodes leaves the key unencrypted, so no step stops for a passphrase.
  return runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", dir + "/" + name + ".key", "-out",
                     dir + "/" + name + ".pem", "-days", "2", "-subj", "/CN=" + cn, "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"});
}

}  // namespace

Result<TestCa> makeTestCa(const std::string& dir) {
  TestCa ca{.caFile = dir + "/ca.pem",
            .certFile = dir + "/server.pem",
            .keyFile = dir + "/server.key",
            .otherCaFile = dir + "/other-ca.pem"};
  QV_TRY(makeAuthority(dir, "ca", "Quorvel Test CA"));
  QV_TRY(makeAuthority(dir, "other-ca", "Another Test CA"));
  QV_TRY(runOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", ca.keyFile, "-out", dir + "/server.csr", "-subj",
                     "/CN=quorvel-test-server"}));
  // The request carries only a CN; the IP address that clients check is added at signing from this
  // file.
  QV_TRY(writeFile(dir + "/server.ext", "subjectAltName=IP:127.0.0.1\n", 0600));
  // Signs with the ca.key that the first makeAuthority call wrote.
  QV_TRY(runOpenssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", ca.caFile, "-CAkey",
                     dir + "/ca.key", "-set_serial", "2", "-days", "2", "-extfile",
                     dir + "/server.ext", "-out", ca.certFile}));
  return ca;
}

}  // namespace quorvel::testutil
