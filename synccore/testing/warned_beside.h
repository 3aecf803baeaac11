// Tests only: whether a problem that the log tells in a plain line (an INFO
// record) has its WARN record beside it, so that `quorvel logs --level warn`
// shows the problem too.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "synccore/log/logger.h"

namespace quorvel {

// Success when every record whose message begins with linePrefix is
// followed, later in the capture and before the next such line, by one WARN
// record with the message warnMsg, module=sync and a value of key that
// begins with valuePrefix; and when there is at least one such line and no
// WARN record of warnMsg beyond them.
inline ::testing::AssertionResult warnedBeside(const log::Capture& logs,
                                               std::string_view linePrefix,
                                               std::string_view warnMsg, std::string_view key,
                                               std::string_view valuePrefix) {
  const std::vector<log::Record> records = logs.records();
  int lines = 0;
  int warned = 0;
  for (const log::Record& r : records) {
    if (r.level == log::Level::Info && r.msg.starts_with(linePrefix)) {
      if (lines > warned) {
        return ::testing::AssertionFailure() << "no WARN record after line " << lines;
      }
      ++lines;
    } else if (r.msg == warnMsg) {
      const std::optional<std::string> value = r.attr(key);
      if (r.level != log::Level::Warn || r.attr("module") != "sync" || !value ||
          !value->starts_with(valuePrefix)) {
        return ::testing::AssertionFailure() << "record: " << r.body();
      }
      if (++warned > lines) return ::testing::AssertionFailure() << "WARN without its line";
    }
  }
  if (lines == 0 || warned != lines) {
    return ::testing::AssertionFailure() << lines << " lines, " << warned << " WARN records";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quorvel
