// The change matrix: create, edit or delete one file on client A against
// nothing, create, edit or delete on client B, with both daemons running or
// with one of them stopped while the changes are made (and started after).
// Every row ends with the shared checker.
#include <string>
#include <vector>

#include "e2e/fixture.h"

namespace quorvel::e2e {
namespace {

enum class Op { None, Create, Edit, Delete };
// How the two changes meet. Live: both daemons run and B's change is made
// once A's has reached B. AStopped, BStopped: that daemon is down while both changes are made,
// and started once the other side's change is on the server. Simultaneous:
// both run and both changes are made at once, so the two uploads race.
enum class Mode { Live, AStopped, BStopped, Simultaneous };

struct MatrixCase {
  Op a;
  Op b;
  Mode mode;
};

const char* opName(Op op) {
  switch (op) {
    case Op::None:
      return "Nothing";
    case Op::Create:
      return "Create";
    case Op::Edit:
      return "Edit";
    case Op::Delete:
      return "Delete";
  }
  return "?";
}

const char* modeName(Mode m) {
  switch (m) {
    case Mode::Live:
      return "Live";
    case Mode::AStopped:
      return "AStopped";
    case Mode::BStopped:
      return "BStopped";
    case Mode::Simultaneous:
      return "Simultaneous";
  }
  return "?";
}

// A side that edits or deletes needs the file first.
bool needsFile(Op op) {
  return op == Op::Edit || op == Op::Delete;
}

// Every combination that can happen. A side creates a file that the other
// side edits or deletes only when the creating side never saw the other's
// file: it was stopped all along, so those rows exist only in that mode.
std::vector<MatrixCase> matrixCases(std::vector<Mode> modes) {
  std::vector<MatrixCase> cases;
  for (Op a : {Op::Create, Op::Edit, Op::Delete}) {
    for (Op b : {Op::None, Op::Create, Op::Edit, Op::Delete}) {
      for (Mode m : modes) {
        if (m == Mode::Simultaneous && b == Op::None) continue;
        const bool aCreatesUnseen = a == Op::Create && needsFile(b);
        const bool bCreatesUnseen = b == Op::Create && needsFile(a);
        if (aCreatesUnseen && m != Mode::AStopped) continue;
        // Two deletions cannot lose anything.
        if (m == Mode::Simultaneous && a == Op::Delete && b == Op::Delete) continue;
        if (bCreatesUnseen && m != Mode::BStopped) continue;
        cases.push_back({a, b, m});
      }
    }
  }
  return cases;
}

class MatrixTest : public E2ETest, public ::testing::WithParamInterface<MatrixCase> {
 protected:
  void apply(Client& side, Op op) {
    const std::string content = side.name() + (op == Op::Create ? " created\n" : " edited\n");
    switch (op) {
      case Op::None:
        break;
      case Op::Create:
      case Op::Edit:
        E2E_ASSERT_OK(rec.write(side, kPath, content));
        break;
      case Op::Delete:
        E2E_ASSERT_OK(rec.remove(side, kPath));
        break;
    }
  }

  static constexpr const char* kPath = "/docs/report.txt";
};

TEST_P(MatrixTest, ConvergesWithoutLoss) {
  const MatrixCase c = GetParam();
  Client* stopped = c.mode == Mode::AStopped ? &A() : c.mode == Mode::BStopped ? &B() : nullptr;
  // One side creates the file the other edits or deletes: only the other
  // side (and the server) had it, the creating side was never started.
  const bool oneSided =
      (c.a == Op::Create && needsFile(c.b)) || (c.b == Op::Create && needsFile(c.a));

  if (oneSided) {
    Client& owner = needsFile(c.a) ? A() : B();
    E2E_ASSERT_OK(rec.write(owner, kPath, "base\n"));
    E2E_ASSERT_OK(owner.start());
    ASSERT_NO_FATAL_FAILURE(converge());
  } else {
    if (needsFile(c.a) || needsFile(c.b)) E2E_ASSERT_OK(rec.write(A(), kPath, "base\n"));
    // A's first cycle uploads the file, B's downloads it: both start synced.
    E2E_ASSERT_OK(cluster->startAll());
    if (stopped) E2E_ASSERT_OK(stopped->stop());
  }

  ASSERT_NO_FATAL_FAILURE(apply(A(), c.a));
  if (c.mode == Mode::Live) {
    // B acts on what it has received: a change made in the very instant a
    // download replaces the file cannot be told apart from the outside.
    E2E_ASSERT_OK(cluster->settle());
  }
  ASSERT_NO_FATAL_FAILURE(apply(B(), c.b));
  if (stopped) {
    // The running side's change reaches the server first.
    E2E_ASSERT_OK(cluster->settle());
    E2E_ASSERT_OK(stopped->start());
  }
  converge();
}

std::string caseName(const ::testing::TestParamInfo<MatrixCase>& info) {
  return std::string(opName(info.param.a)) + "Vs" + opName(info.param.b) + "_" +
         modeName(info.param.mode);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, MatrixTest,
    ::testing::ValuesIn(matrixCases({Mode::Live, Mode::AStopped, Mode::BStopped})), caseName);

// Two uploads (or an upload and a delete) of one path racing each other:
// the server takes the first and refuses the other for its stale base, and
// the refused side turns that into a conflict.
INSTANTIATE_TEST_SUITE_P(Simultaneous, MatrixTest,
                         ::testing::ValuesIn(matrixCases({Mode::Simultaneous})), caseName);

}  // namespace
}  // namespace quorvel::e2e
