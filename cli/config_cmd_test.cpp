// `quorvel config` through the real binary, and the rate limits it sets as
// a daemon against the reference server holds to them.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "cli/command_table.h"
#include "cli/config_keys.h"
#include "cli/daemon_fixture.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;

// Without a line break find() gives npos, and substr() then returns the whole text.
std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The help text and the key table are kept apart, so a key added to the table alone fails here.
TEST(ConfigKeysTest, TheHelpNamesEveryKey) {
  const std::string_view help = findCommand("config")->help;
  for (const ConfigKey& key : configKeys()) {
    EXPECT_NE(help.find(key.name), std::string_view::npos) << key.name;
  }
}

// Adds a view of the raw configuration file to the daemon fixture, so that tests can check what
// was stored as well as what the command printed.
class ConfigCommandTest : public DaemonFixture {
 protected:
  // A file that cannot be read counts as empty text, so a check that something is present fails,
  // while a check that something is absent would pass.
  std::string configText() const { return readFile(home_ / ".quorvel/config.json").value_or(""); }
};

TEST_F(ConfigCommandTest, SetGetListAndUnset) {
  logIn();
  // Each row holds the key, the value as typed and the value as shown. "2m" is 2097152 bytes and
  // comes back as "2M"; "1536K" is one and a half M, so K stays its shortest form. A
  // versions_max_bytes of 0 is a real setting with its own wording.
  for (const auto& [key, given, shown] : std::vector<std::array<std::string, 3>>{
           {"max_upload_rate", "2m", "2M"},
           {"max_download_rate", "1536K", "1536K"},
           {"sync_dir", "/srv/team", "/srv/team"},
           {"versions_max_age_days", "7", "7"},
           {"versions_max_bytes", "0", "0 (no versions kept)"}}) {
    const testutil::ProcessResult set = run({"config", "set", key, given});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    // The exact match also shows that no daemon line follows, as none was started.
    EXPECT_EQ(set.out, key + " = " + shown + "\n");
    EXPECT_EQ(run({"config", "get", key}).out, shown + "\n");
  }
  const testutil::ProcessResult list = run({"config", "list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  // The lines follow the order of the key table, not the order in which the keys were set. ca_file
  // was never set and shows its default.
  EXPECT_EQ(list.out, fmt::format("server_url = {}\n"
                                  "email = user@example.com\n"
                                  "token = set\n"
                                  "sync_dir = /srv/team\n"
                                  "max_upload_rate = 2M\n"
                                  "max_download_rate = 1536K\n"
                                  "ca_file = none\n"
                                  "versions_max_age_days = 7\n"
                                  "versions_max_bytes = 0 (no versions kept)\n",
                                  server_->url()));
  // The list says only that a token is set; the token itself must not reach the output.
  EXPECT_EQ(list.out.find(token_), std::string::npos);
  // The login stays as it was beside the new keys.
  EXPECT_NE(configText().find(token_), std::string::npos);
  // The file holds the rate in its short text form, not as 2097152.
  EXPECT_NE(configText().find(R"("max_upload_rate": "2M")"), std::string::npos);

  EXPECT_EQ(run({"config", "unset", "max_upload_rate"}).out, "max_upload_rate = unlimited\n");
  // Unsetting takes the key out of the file; "unlimited" is only how a missing rate is shown.
  EXPECT_EQ(configText().find("max_upload_rate"), std::string::npos);
  EXPECT_EQ(run({"config", "get", "max_upload_rate"}).out, "unlimited\n");
}

// Runs wrong command lines one after another against the same file and checks exit code, message
// and silence on standard output; the file is compared once at the end.
TEST_F(ConfigCommandTest, BadInputIsRefusedWithOneLine) {
  logIn();
  // A valid limit is stored first, so that a refused value for the same key would be noticed if it
  // replaced or cleared it.
  ASSERT_EQ(run({"config", "set", "max_upload_rate", "1M"}).exitCode, 0);
  const std::string before = configText();
  struct Case {
    std::vector<std::string> args;
    std::string firstErrLine;
  };
  // The rows cover unknown keys, values their setters refuse, keys that only the login sets, and
  // missing or unknown operands. "0" is refused for a rate, though versions_max_bytes takes it.
  // Errors about the form of the command end with the pointer to the help; errors about a value do
  // not.
  const std::vector<Case> cases = {
      {{"config", "set", "max_upload", "1M"},
       "Error: unknown configuration key \"max_upload\"; the keys are server_url, email, token, "
       "sync_dir, max_upload_rate, max_download_rate, ca_file, versions_max_age_days, "
       "versions_max_bytes (see 'quorvel config list')"},
      {{"config", "get", "colour"},
       "Error: unknown configuration key \"colour\"; the keys are "
       "server_url, email, token, sync_dir, max_upload_rate, "
       "max_download_rate, ca_file, versions_max_age_days, versions_max_bytes (see 'quorvel "
       "config list')"},
      {{"config", "set", "ca_file", "/no/such/ca.pem"},
       "Error: invalid value \"/no/such/ca.pem\" for ca_file: \"/no/such/ca.pem\" is no file: "
       "ca_file names a PEM file of certificates"},
      {{"config", "set", "versions_max_age_days", "0"},
       "Error: invalid value \"0\" for versions_max_age_days: \"0\" is no number of days: a whole "
       "number of 1 or more"},
      {{"config", "set", "versions_max_bytes", "lots"},
       "Error: invalid value \"lots\" for versions_max_bytes: a rate is a whole number of bytes "
       "per second with an optional K, M or G (such as 500K or 2M)"},
      {{"config", "set", "max_upload_rate", "fast"},
       "Error: invalid value \"fast\" for max_upload_rate: a rate is a whole number of bytes per "
       "second with an optional K, M or G (such as 500K or 2M)"},
      {{"config", "set", "max_download_rate", "2T"},
       "Error: invalid value \"2T\" for max_download_rate: a rate is a whole number of bytes per "
       "second with an optional K, M or G (such as 500K or 2M)"},
      {{"config", "set", "max_download_rate", "1.5M"},
       "Error: invalid value \"1.5M\" for max_download_rate: a rate is a whole number of bytes "
       "per second with an optional K, M or G (such as 500K or 2M)"},
      {{"config", "set", "max_upload_rate", "0"},
       "Error: invalid value \"0\" for max_upload_rate: a rate must be at least 1K (1024 bytes "
       "per second); unset the key for no limit"},
      {{"config", "set", "max_upload_rate", "9999999G"},
       "Error: invalid value \"9999999G\" for max_upload_rate: 9999999G is too large"},
      {{"config", "set", "sync_dir", "Quorvel"},
       "Error: invalid value \"Quorvel\" for sync_dir: the sync directory must be an absolute "
       "path"},
      {{"config", "set", "server_url", "http://elsewhere"},
       "Error: server_url cannot be set with 'quorvel config': 'quorvel login' sets it, with the "
       "login that goes with it"},
      {{"config", "unset", "token"},
       "Error: token cannot be unset with 'quorvel config': 'quorvel login' sets it"},
      {{"config", "set", "max_upload_rate"},
       "Error: 'quorvel config set max_upload_rate' needs a value (see 'quorvel config --help')"},
      {{"config", "get"}, "Error: 'quorvel config get' needs a key (see 'quorvel config --help')"},
      {{"config", "frob"},
       "Error: unknown action \"frob\" for 'quorvel config': use get, set, unset or list (see "
       "'quorvel config --help')"},
      {{"config"},
       "Error: 'quorvel config' needs get, set, unset or list (see 'quorvel config --help')"},
  };
  for (const Case& c : cases) {
    const testutil::ProcessResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << fmt::format("{}", fmt::join(c.args, " "));
    // Only the first line is compared, so further lines on standard error would not fail the test.
    EXPECT_EQ(firstLine(r.err), c.firstErrLine);
    EXPECT_EQ(r.out, "");
  }
  // One comparison covers all the cases: a single refused command that wrote a change would show
  // here.
  EXPECT_EQ(configText(), before);
}

// 3 MiB under 1 MiB/s: at least the time the rate allows past the bucket's
// first quarter-second burst, however the daemon splits the upload.
TEST_F(ConfigCommandTest, AnUploadUnderALimitTakesAtLeastSizeOverRate) {
  logIn();
  // Set before the daemon starts, so this limit comes from the file at start and not through a
  // config-changed message.
  ASSERT_EQ(run({"config", "set", "max_upload_rate", "1M"}).exitCode, 0);
  constexpr int64_t kSize = 3 << 20;
  std::string content(kSize, '\0');
  // 251 is prime and does not divide 7919, so the pattern repeats after 251 bytes and neighbouring
  // blocks of a power-of-two size differ.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
  home_.write("Quorvel/big.bin", content);
  // The clock starts before the daemon, so no uploaded byte escapes the measurement. Start-up time
  // only lengthens the result, which cannot break a lower bound.
  const auto begin = std::chrono::steady_clock::now();
  auto daemon = startDaemon();
  ASSERT_TRUE(
      waitUntil([&] { return serverFiles() == std::vector<std::string>{"/big.bin"}; }, 30s));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // 3 MiB at 1 MiB/s take 3 seconds; less the quarter second of burst, at least 2.75 must pass.
  // The only upper bound is the 30-second wait above.
  EXPECT_GE(seconds, 3.0 - 0.25);
  stopDaemon(*daemon);
}

// Follows one daemon through a limit being set and unset, without a restart in between.
TEST_F(ConfigCommandTest, ARunningDaemonTakesAChangedLimit) {
  logIn();
  auto daemon = startDaemon();
  // An unlimited direction is null in the JSON status, and the text status leaves out its Limits
  // line while both are unlimited.
  EXPECT_EQ(statusJson()["limits"], Json({{"upload", nullptr}, {"download", nullptr}}));
  EXPECT_EQ(run({"status"}).out.find("Limits:"), std::string::npos);

  const testutil::ProcessResult set = run({"config", "set", "max_download_rate", "512K"});
  EXPECT_EQ(set.exitCode, 0) << set.err;
  // The second line is printed only after the daemon has answered, so the status can be checked
  // right away without waiting.
  EXPECT_EQ(set.out, "max_download_rate = 512K\nThe running daemon uses it now.\n");
  // 512K is 512 << 10, or 524288 bytes per second. The upload side stays null, so changing one
  // limit leaves the other alone.
  EXPECT_EQ(statusJson()["limits"], Json({{"upload", nullptr}, {"download", 512 << 10}}));
  EXPECT_NE(run({"status"}).out.find("\nLimits:   up unlimited, down 512.0 KiB/s\n"),
            std::string::npos);

  // Keys the daemon takes when it starts again say so.
  EXPECT_EQ(run({"config", "set", "sync_dir", "/srv/elsewhere"}).out,
            "sync_dir = /srv/elsewhere\nThe running daemon uses the new sync_dir from its next "
            "start ('quorvel stop', then 'quorvel start').\n");

  // Unsetting tells the daemon too; otherwise it would keep the 512K until its next start.
  ASSERT_EQ(run({"config", "unset", "max_download_rate"}).exitCode, 0);
  EXPECT_EQ(statusJson()["limits"], Json({{"upload", nullptr}, {"download", nullptr}}));
  stopDaemon(*daemon);
}

}  // namespace
}  // namespace quorvel::cli
