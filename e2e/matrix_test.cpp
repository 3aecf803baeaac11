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
// Which daemon is down while the changes are made.
enum class Mode { Live, AStopped, BStopped };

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
std::vector<MatrixCase> matrixCases() {
  std::vector<MatrixCase> cases;
  for (Op a : {Op::Create, Op::Edit, Op::Delete}) {
    for (Op b : {Op::None, Op::Create, Op::Edit, Op::Delete}) {
      for (Mode m : {Mode::Live, Mode::AStopped, Mode::BStopped}) {
        const bool aCreatesUnseen = a == Op::Create && needsFile(b);
        const bool bCreatesUnseen = b == Op::Create && needsFile(a);
        if (aCreatesUnseen && m != Mode::AStopped) continue;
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
  const bool aHas = needsFile(c.a), bHas = needsFile(c.b);

  if (aHas != bHas) {
    // Only one side has the file: the other was never started.
    Client& owner = aHas ? A() : B();
    E2E_ASSERT_OK(rec.write(owner, kPath, "base\n"));
    E2E_ASSERT_OK(owner.start());
    ASSERT_NO_FATAL_FAILURE(converge());
  } else {
    if (aHas) E2E_ASSERT_OK(rec.write(A(), kPath, "base\n"));
    // A's first cycle uploads the file, B's downloads it: both start synced.
    E2E_ASSERT_OK(cluster->startAll());
    if (stopped) E2E_ASSERT_OK(stopped->stop());
  }

  ASSERT_NO_FATAL_FAILURE(apply(A(), c.a));
  ASSERT_NO_FATAL_FAILURE(apply(B(), c.b));
  if (stopped || aHas != bHas) {
    Client& later = stopped ? *stopped : (aHas ? B() : A());
    E2E_ASSERT_OK(later.start());
  }
  converge();
}

INSTANTIATE_TEST_SUITE_P(Matrix, MatrixTest, ::testing::ValuesIn(matrixCases()),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) {
                           return std::string(opName(info.param.a)) + "Vs" + opName(info.param.b) +
                                  "_" + modeName(info.param.mode);
                         });

}  // namespace
}  // namespace quorvel::e2e
