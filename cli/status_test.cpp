// `quorvel status`, `pause`, `resume` and `why` as processes, against a
// daemon (`quorvel start -f`) syncing with the reference server.
#include <algorithm>
#include <regex>

#include "base/crypto.h"
#include "cli/daemon_fixture.h"
#include "cli/daemon_status.h"

namespace quorvel::cli {
namespace {

// Helpers that look at the two ends of a sync from outside: what the command prints about the
// daemon, and which files the server holds.
class StatusTest : public DaemonFixture {
 protected:
  // The four lines status has always printed.
  std::string headLines(const std::string& daemon) const {
    return fmt::format("Account:  user@example.com\nServer:   {}\nSync dir: {}\nDaemon:   {}\n",
                       server_->url(), (home_ / "Quorvel"), daemon);
  }

  // A null state becomes an empty string, so a waitUntil that polls before the daemon answers sees
  // "not idle yet" and tries again instead of throwing on the conversion.
  std::string state() const {
    const Json j = statusJson();
    return j["state"].is_string() ? j["state"].get<std::string>() : "";
  }

  // Fetches the listing anew on each call, so it can be polled. Paths are counted from the sync
  // directory and begin with a slash.
  bool onServer(const std::string& path) const {
    const std::vector<std::string> files = serverFiles();
    return std::find(files.begin(), files.end(), path) != files.end();
  }

  // A name that findConflictCopies recognizes as a conflict copy; the one file written under it
  // accounts for each conflict count of 1 below.
  static constexpr const char* kConflictCopy =
      "Quorvel/a (conflict - remote - 2025-03-07 14:05:09.042).txt";
};

TEST_F(StatusTest, StoppedIdleAndPausedInTextAndJson) {
  logIn();
  home_.write(kConflictCopy, "theirs");

  // No daemon: the four lines; in JSON the daemon's keys are null and the
  // conflict copies are counted all the same.
  testutil::ProcessResult r = run({"status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, headLines("stopped"));
  Json j = statusJson();
  EXPECT_EQ(j["daemon"], "stopped");
  EXPECT_EQ(j["logged_in"], true);
  EXPECT_EQ(j["account"], "user@example.com");
  EXPECT_EQ(j["server"], server_->url());
  EXPECT_EQ(j["sync_dir"], home_ / "Quorvel");
  for (const char* key : {"pid", "state", "last_sync", "last_error", "offline_since", "pending",
                          "in_flight", "transfer", "held_deletions", "limits"}) {
    EXPECT_TRUE(j[key].is_null()) << key << ": " << j[key];
  }
  EXPECT_EQ(j["conflicts"], 1);

  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return state() == "idle"; })) << statusJson().dump();
  j = statusJson();
  EXPECT_EQ(j["daemon"], "running");
  EXPECT_EQ(j["pid"], daemon->pid());
  ASSERT_TRUE(j["last_sync"].is_string());
  EXPECT_TRUE(parseRfc3339(j["last_sync"].get<std::string>())) << j["last_sync"];
  EXPECT_TRUE(j["last_error"].is_null());
  EXPECT_TRUE(j["offline_since"].is_null());
  EXPECT_EQ(j["pending"], 0);
  EXPECT_TRUE(j["transfer"].is_null());
  EXPECT_EQ(j["held_deletions"], 0);
  EXPECT_EQ(j["conflicts"], 1);

  r = run({"status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string head = headLines(fmt::format("running (PID {})", daemon->pid()));
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  const std::string more = r.out.substr(head.size());
  EXPECT_TRUE(std::regex_match(
      more,
      std::regex("State:    up to date\n"
                 "Synced:   \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\((just now|\\d+ s ago)\\)\n"
                 "Pending:  0 changes\n"
                 "Conflict: 1 copy \\('quorvel conflicts' lists them\\)\n")))
      << more;

  // Paused: a new file is noted and waits.
  r = run({"pause"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Sync paused. Changes are noted and synced after 'quorvel resume'.\n");
  home_.write("Quorvel/while-paused.txt", "noted");
  ASSERT_TRUE(waitUntil([&] { return statusJson()["pending"] == 1; })) << statusJson().dump();
  j = statusJson();
  EXPECT_EQ(j["state"], "paused");
  r = run({"status"});
  EXPECT_NE(r.out.find("\nState:    paused (run 'quorvel resume' to go on)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nPending:  1 change\n"), std::string::npos) << r.out;
  EXPECT_FALSE(onServer("/while-paused.txt"));

  // The pause outlives the daemon; without a daemon neither pause nor
  // resume can be asked for.
  stopDaemon(*daemon);
  EXPECT_TRUE(std::filesystem::exists(home_ / "Quorvel/.quorvel/paused"));
  for (const char* command : {"pause", "resume"}) {
    r = run({command});
    EXPECT_EQ(r.exitCode, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, "Error: no daemon running. Run 'quorvel start' first\n") << command;
  }

  daemon = startDaemon();
  EXPECT_EQ(state(), "paused");
  home_.write("Quorvel/after-restart.txt", "noted too");
  ASSERT_TRUE(waitUntil([&] { return statusJson()["pending"] == 1; })) << statusJson().dump();
  EXPECT_FALSE(onServer("/while-paused.txt"));
  EXPECT_FALSE(onServer("/after-restart.txt"));

  // Resumed: what was noted before and after the restart goes up.
  r = run({"resume"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Sync resumed.\n");
  EXPECT_TRUE(
      waitUntil([&] { return onServer("/while-paused.txt") && onServer("/after-restart.txt"); }));
  EXPECT_TRUE(waitUntil([&] { return state() == "idle"; })) << statusJson().dump();
  EXPECT_EQ(statusJson()["pending"], 0);
  EXPECT_FALSE(std::filesystem::exists(home_ / "Quorvel/.quorvel/paused"));
  stopDaemon(*daemon);
}

// The time of the last sync outlives the daemon: one restarted while the
// server is gone shows when the sync before the restart ended.
TEST_F(StatusTest, LastSyncIsShownAfterARestart) {
  logIn();
  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return state() == "idle"; })) << statusJson().dump();
  const Json synced = statusJson()["last_sync"];
  ASSERT_TRUE(synced.is_string()) << synced;
  stopDaemon(*daemon);

  server_.reset();
  daemon = startDaemon();
  const Json j = statusJson();
  EXPECT_EQ(j["state"], "offline") << j.dump();
  EXPECT_EQ(j["last_sync"], synced);
  const testutil::ProcessResult r = run({"status"});
  const std::string line =
      fmt::format("\nSynced:   {} (", formatLocalTime(*parseRfc3339(synced.get<std::string>())));
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nLast error: load folders: "), std::string::npos) << r.out;
  stopDaemon(*daemon);
}

// A daemon that is stopped (SIGSTOP) takes the connection and stays
// silent: status and pause give up after a short wait and say what to do.
TEST_F(StatusTest, AStoppedDaemonIsToldOfInsteadOfWaitedFor) {
  logIn();
  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return state() == "idle"; })) << statusJson().dump();
  daemon->signal(SIGSTOP);
  const pid_t pid = daemon->pid();
  const std::string error = fmt::format(
      "Error: the daemon (PID {0}) does not answer within 3s. If it was stopped (Ctrl+Z, "
      "SIGSTOP), 'kill -CONT {0}' lets it go on; otherwise run 'quorvel stop', and 'kill -9 {0}' "
      "only as a last resort\n",
      pid);
  testutil::ProcessOptions quick = options();
  quick.timeout = 15s;  // far above the wait; only a command that hangs reaches it
  const auto runQuick = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QUORVEL_BIN);
    return testutil::runProcess(args, quick);
  };
  testutil::ProcessResult r = runQuick({"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, headLines(fmt::format("running (PID {})", pid)));
  EXPECT_EQ(r.err, error);
  r = runQuick({"pause"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, error);
  r = runQuick({"status", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, error);
  const auto j = json::parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["pid"], pid);
  EXPECT_TRUE((*j)["state"].is_null());

  // Going on, the daemon reads the questions left waiting, the pause too.
  daemon->signal(SIGCONT);
  ASSERT_TRUE(waitUntil([&] { return state() == "paused"; })) << statusJson().dump();
  EXPECT_EQ(run({"resume"}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return state() == "idle"; })) << statusJson().dump();
  stopDaemon(*daemon);
}

// Without a token the JSON form still gathers everything, and a directory that does not exist
// counts as zero copies rather than null.
TEST_F(StatusTest, NotLoggedInJsonHasNoAccount) {
  const Json j = statusJson();
  EXPECT_EQ(j["daemon"], "stopped");
  EXPECT_EQ(j["logged_in"], false);
  EXPECT_TRUE(j["account"].is_null());
  EXPECT_EQ(j["conflicts"], 0);  // no sync directory yet
}

// A first sync that goes on and on: its progress shows in the status and,
// as standard output is no terminal here, in the daemon's log.
TEST_F(StatusTest, ProgressOfALongFirstSync) {
  logIn();
  serveEndlessFirstSync();
  testutil::Process daemon({QUORVEL_BIN, "start", "-f"}, options());
  // The fourth file never finishes, so 3 of 4 is a resting point: once reached, the numbers below
  // hold still while they are compared.
  ASSERT_TRUE(waitUntil([&] {
    const Json t = statusJson()["transfer"];
    return t.is_object() && t["files_done"] == 3;
  })) << statusJson().dump()
      << daemon.err();
  const Json j = statusJson();
  EXPECT_EQ(j["state"], "syncing");
  // Null because no cycle has finished yet, which the text shows as "not yet".
  EXPECT_TRUE(j["last_sync"].is_null());
  EXPECT_EQ(j["transfer"]["files_total"], 4);
  // Two small files and one large one are done, and one large one is left. In the text below that
  // is 392.6 - 197.3 = 195.3 KiB for a large file and about 2 KiB for the two small ones together.
  EXPECT_EQ(j["transfer"]["bytes_done"], 2 * kSmallBytes + kLargeBytes);
  EXPECT_EQ(j["transfer"]["bytes_total"], 2 * (kSmallBytes + kLargeBytes));

  const testutil::ProcessResult r = run({"status"});
  // The expected text stops before the end of the line, as formatProgress is also given the
  // transfer rate, which differs from run to run.
  EXPECT_NE(r.out.find("\nState:    syncing\nSynced:   not yet\n"
                       "Transfer: 3 of 4 files, 197.3 KiB of 392.6 KiB"),
            std::string::npos)
      << r.out;
  ASSERT_TRUE(waitUntil([&] {
    return daemon.err().find("Sync progress: 3 of 4 files, 197.3 KiB of 392.6 KiB") !=
           std::string::npos;
  })) << daemon.err();
  stopDaemon(daemon);
}

// Sets up a file whose local content differs from both the server's and the last synced one, then
// checks how the command reports it.
TEST_F(StatusTest, WhyExplainsOnePath) {
  logIn();
  home_.write("Quorvel/docs/a.txt", "hello");
  // Without a daemon.
  testutil::ProcessResult r = run({"why", "docs/a.txt"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: no daemon running. Run 'quorvel start' first\n");

  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return state() == "idle"; })) << statusJson().dump();
  // The pause keeps the edit from being uploaded. Without it the three hashes would soon agree and
  // there would be no upload left to explain.
  ASSERT_EQ(run({"pause"}).exitCode, 0);
  home_.write("Quorvel/docs/a.txt", "hello again");
  ASSERT_TRUE(waitUntil([&] { return statusJson()["pending"] == 1; })) << statusJson().dump();

  const std::string hello = sha256Hex("hello");
  // The eleven characters of this text are the "11 B" expected below; the server and the last sync
  // still have the hash of "hello".
  const std::string again = sha256Hex("hello again");
  // Every spelling of the path, and the same report for each.
  for (const std::string& arg :
       {std::string("/docs/a.txt"), std::string("docs/a.txt"), home_ / "Quorvel/docs/a.txt",
        std::string("./docs/../docs/a.txt")}) {
    // A leading slash can mean the sync directory or the file system root, and relative spellings
    // count from the sync directory; all four must end at /docs/a.txt.
    r = run({"why", arg});
    EXPECT_EQ(r.exitCode, 0) << arg << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("Path:        /docs/a.txt\n"
                          "Here:        " +
                          again +
                          ", 11 B, modified \\S+\n"
                          "Server:      " +
                          hello +
                          ", version 1\n"
                          "Last synced: " +
                          hello +
                          ", version 1\n"
                          "Action:      upload\n"
                          "Why:         changed here since the last sync; it goes to the server\n"
                          "Last error:  none\n")))
        << arg << "\n"
        << r.out;
  }
  // A path unknown on all sides is a valid question: it gets a report and exit code 0, unlike the
  // bad paths below.
  r = run({"why", "/nowhere.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Here:        absent\nServer:      absent\nLast synced: never\n"
                       "Action:      nothing to do\n"),
            std::string::npos)
      << r.out;

  // Bad paths: one error line each.
  const std::pair<std::string, std::string> bad[] = {
      {"../outside.txt",
       "Error: ../outside.txt is outside the sync directory " + (home_ / "Quorvel") + "\n"},
      {"/../../etc/passwd", "Error: path traversal detected: /../../etc/passwd\n"},
      {"", "Error: empty path\n"},
  };
  // A relative path that climbs out, a slash path that climbs out and an empty one each have their
  // own message, and standard output stays empty.
  for (const auto& [arg, err] : bad) {
    r = run({"why", arg});
    EXPECT_EQ(r.exitCode, 1) << arg;
    EXPECT_EQ(r.out, "") << arg;
    EXPECT_EQ(r.err, err) << arg;
  }
  stopDaemon(*daemon);
}

// Links that are not synced (here one to a directory, as a build tree has
// them, and one to nothing) never reach the server; the daemon names each
// once in its log however many cycles run, and `why` tells of the link
// and counts them below a directory.
TEST_F(StatusTest, LinksThatAreNotSyncedAreNamedOnceAndCountedByWhy) {
  logIn();
  home_.write("Quorvel/src/arch/x86/a.h", "header");
  std::filesystem::create_directories(home_ / "Quorvel/src/include");
  std::filesystem::create_directory_symlink("../arch/x86", home_ / "Quorvel/src/include/asm");
  std::filesystem::create_symlink("nowhere", home_ / "Quorvel/src/gone");
  std::filesystem::create_symlink("arch/x86/a.h", home_ / "Quorvel/src/a.h");  // synced

  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return state() == "idle"; })) << statusJson().dump();
  // The header and the link to it, as files; nothing through or of the
  // others.
  EXPECT_EQ(serverFiles(), (std::vector<std::string>{"/a.h", "/a.h"}));

  testutil::ProcessResult r = run({"why", "src/include/asm"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Path:        /src/include/asm\n"
            "Here:        a directory\n"
            "Server:      absent\n"
            "Last synced: never\n"
            "Action:      nothing to do\n"
            "Why:         not synced: a symbolic link to a directory; left as it is on both sides\n"
            "Last error:  none\n");
  r = run({"why", "src/gone"});
  EXPECT_NE(r.out.find("\nWhy:         not synced: a symbolic link whose target does not exist; "
                       "left as it is on both sides\n"),
            std::string::npos)
      << r.out;
  const std::string counted =
      "\nHere:        a directory\n"
      "Not synced:  2 symbolic links below it; 'quorvel logs --level warn' names them\n"
      "Server:      a directory\n";
  for (const char* dir : {"src", "/"}) {
    r = run({"why", dir});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(counted), std::string::npos) << dir << "\n" << r.out;
  }
  r = run({"why", "src/include"});
  EXPECT_NE(r.out.find("\nNot synced:  1 symbolic link below it;"), std::string::npos) << r.out;
  r = run({"why", "src/arch"});
  EXPECT_EQ(r.out.find("Not synced:"), std::string::npos) << r.out;

  // Another cycle: no second warning.
  ASSERT_EQ(run({"pause"}).exitCode, 0);
  ASSERT_EQ(run({"resume"}).exitCode, 0);
  ASSERT_TRUE(waitUntil([&] {
    return daemon->err().find("Catch-up sync: resumed") != std::string::npos && state() == "idle";
  })) << daemon->err();
  stopDaemon(*daemon);
  const std::string log = daemon->err();
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("level=WARN msg=\"not synced: a symbolic link to a directory\""), 1u) << log;
  EXPECT_EQ(count("path=/src/include/asm"), 1u) << log;
  EXPECT_EQ(count("level=WARN msg=\"not synced: a symbolic link whose target does not exist\""), 1u)
      << log;
  EXPECT_EQ(count("path=/src/gone"), 1u) << log;
}

}  // namespace
}  // namespace quorvel::cli
