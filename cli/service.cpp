/*
 * Installs or removes the systemd user unit that runs this program as a daemon. Service picks the
 * action from its first operand, and both actions find the unit through userUnitDir. install
 * renders the unit for the running program's path and writes it only when the file differs;
 * uninstall looks for enabling links before it deletes anything. Loading and starting are left to
 * the user, in the commands printed.
 */
#include "cli/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "cli/output.h"

namespace quorvel::cli {

namespace {

std::string unitPath(const std::string& dir) {
  return joinPath(dir, kServiceUnitName);
}

// A link to the unit in a *.wants or *.requires directory: the service is
// enabled.
std::optional<std::string> enablingLink(const std::string& dir) {
  std::error_code ec;
  // The error_code forms do not throw: a directory that is missing or cannot be read ends the
  // loop, and no link is found.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".wants") && !name.ends_with(".requires")) continue;
    const std::string link = joinPath(it->path().string(), kServiceUnitName);
    struct stat st;
    // lstat looks at the link itself, so one whose target is gone still counts as enabling the
    // service.
    if (::lstat(link.c_str(), &st) == 0) return link;
  }
  return std::nullopt;
}

// The program's own file, which the unit runs; a program whose file was
// removed or replaced while it ran cannot be installed.
Result<std::string> programPath() {
  const std::string exe = QV_TRY(executablePath());
  if (::access(exe.c_str(), X_OK) != 0) {
    return fail(wrapf(Error::fromErrno(exe, errno), "cannot install this program as a service"));
  }
  return exe;
}

Result<> install() {
  const std::string dir = QV_TRY(userUnitDir());
  const std::string exe = QV_TRY(programPath());
  const std::string path = unitPath(dir);
  const std::string text = serviceUnitText(exe);
  auto existing = readFile(path);
  std::string done;
  // Compared byte for byte, so a unit edited by hand or written for another path is replaced.
  if (existing && *existing == text) {
    done = fmt::format("The user service {} is installed already.\n", path);
  } else {
    QV_TRY(makeDirs(dir, 0755));
    QV_TRY(writeFileAtomic(path, text, {.newFileMode = 0644, .keepExistingMode = false}));
    done = fmt::format("{} the user service {}\n", existing ? "Updated" : "Installed", path);
  }
  printOut(
      fmt::format("{}It runs {} start --foreground\n"
                  "To load it and start it now and at every login, run:\n"
                  "  systemctl --user daemon-reload\n"
                  "  systemctl --user enable --now quorvel\n",
                  done, exe));
  return {};
}

Result<> uninstall() {
  const std::string dir = QV_TRY(userUnitDir());
  const std::string path = unitPath(dir);
  // Checked before the unlink, so a refusal leaves the unit file in place.
  if (std::optional<std::string> link = enablingLink(dir)) {
    return fail(
        errorf("the user service is enabled ({}); run 'systemctl --user disable --now quorvel' "
               "first",
               *link));
  }
  if (::unlink(path.c_str()) != 0) {
    // A unit that is already gone is a success, so uninstall can be repeated.
    if (errno != ENOENT) return fail(Error::fromErrno(fmt::format("remove {}", path), errno));
    printOut(fmt::format("No user service installed ({} does not exist).\n", path));
    return {};
  }
  printOut(
      fmt::format("Removed the user service {}\n"
                  "To unload it, run:\n"
                  "  systemctl --user daemon-reload\n",
                  path));
  return {};
}

}  // namespace

Result<std::string> userUnitDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty value fails this test too, its first character being the terminator, and HOME is used
  // instead.
  if (xdg != nullptr && xdg[0] == '/') return joinPath(xdg, "systemd/user");
  const std::string home = homeDir();
  if (home.empty() || home[0] != '/') {
    return fail(
        Error("cannot find the systemd user unit directory: set HOME (or XDG_CONFIG_HOME) to an "
              "absolute path"));
  }
  return joinPath(home, ".config/systemd/user");
}

std::string quoteUnitWord(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, the bytes of UTF-8 text are negative and would pass for control
    // characters below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%' || c == '$') {
      out += c;
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      // Two hex digits each, so a newline becomes \x0a and cannot end the ExecStart line.
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// install compares this text with the file on disk, so a change to the template makes the next
// install rewrite existing units. Type=notify has systemd wait for the daemon's READY=1 before it
// counts the service as started.
std::string serviceUnitText(std::string_view exe) {
  return fmt::format(
      "# The quorvel sync daemon as a systemd user service.\n"
      "# Written by 'quorvel service install'; 'quorvel service uninstall' removes it.\n"
      "[Unit]\n"
      "Description=Quorvel file sync daemon\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} start --foreground\n"
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      quoteUnitWord(exe));
}

Result<> Service(const Args& args) {
  // The lookup's result is used unchecked, so the command table must keep an entry named
  // "service".
  const Args operands = commandOperands(*findCommand("service"), args);
  // Without an operand the action is empty and ends in the error below, as unknown action "".
  const std::string action = operands.empty() ? std::string() : operands[0];
  if (action == "install") return install();
  if (action == "uninstall") return uninstall();
  return fail(
      errorf("unknown action \"{}\" for 'quorvel service'; use install or uninstall", action));
}

}  // namespace quorvel::cli
