// Hostile names. A file is deleted by its literal name, whatever bytes it holds; a directory whose
// name a path of the command's cannot hold (a backslash) is never entered and stays, reported by
// its name; a path longer than a slot is refused, never cut. Decoys stand where a name read as a
// path would lead.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace support {
namespace {

// Each row of the tables below is printed by its name (tests/support/table.h).
using support::PrintTo;

const std::string LONG_NAME(255, 'n');

struct NameCase {
  const char* name;
  std::string entry;  // the entry's name
  bool dir;
  bool removed;  // whether the whole tree goes; otherwise the entry stays with its ancestors
};

const NameCase NAMES[] = {
    {"Backslash", "a\\b", false, true},
    {"LoneBackslash", "\\", false, true},
    {"ParentsByBackslash", "..\\..\\x", false, true},
    {"Newline", "new\nline", false, true},
    {"CarriageReturnAndTab", "cr\r\ttab", false, true},
    {"ClearScreen", "\x1b[2J", false, true},
    {"TerminalTitle", "\x1b]0;owned\x07", false, true},
    {"CursorHome", "\x1b[H\x1b[1;31mred", false, true},
    {"InvalidUtf8", "\xff\xfe\xc0\xaf", false, true},
    {"C1Control", "\xc2\x9bJ", false, true},
    {"Longest", LONG_NAME, false, true},
    {"DashedLikeAnOption", "-rf", false, true},
    {"Wildcards", "*.*", false, true},
    {"Sentinel", "EMPTY", false, true},
    {"LeadingAndTrailingBlank", " x ", false, true},
    {"DirNewline", "new\nline", true, true},
    {"DirClearScreen", "\x1b[2J", true, true},
    {"DirInvalidUtf8", "\xff\xfe", true, true},
    {"DirSentinel", "EMPTY", true, true},
    {"DirBackslash", "sys\\dir", true, false},
    {"DirParentsByBackslash", "..\\..\\x", true, false},
    {"DirLongest", LONG_NAME, true, false},
};

// root/work/T/{f0, A/f0, NAME, A/NAME} with the decoys root/x and root/work/x, where "..\..\x"
// read as a path from T/A or from T would lead.
void MakeLayout(const TempDir& root, const NameCase& row) {
  BuildTree(root.Path(), {"f x = decoy", "f work/x = decoy", "f work/T/f0", "f work/T/A/f0"});
  for (const char* dir : {"work/T/", "work/T/A/"}) {
    const std::string path = root / (dir + row.entry);
    if (row.dir) {
      MakeDir(path);
      MakeFile(path + "/inside", "inside a hostile name");
    } else {
      MakeFile(path, "hostile");
    }
  }
}

// What the screen shows below the banner: the success line, or the refusals of the entry's
// ancestors after the two entries that stay, T's first: two paths that do not fit, or two
// directories that no path can name, by their names.
std::vector<Message> ExpectedMessages(const NameCase& row) {
  if (row.removed) return {Deleted("T")};
  std::vector<Message> messages;
  for (const char* dir : {"work/T/", "work/T/A/"}) {
    messages.push_back(row.entry.find('\\') == std::string::npos ? TooLong(dir + row.entry)
                                                                 : CannotDelete(row.entry));
  }
  messages.push_back(CannotRemove("work/T/A"));
  messages.push_back(CannotRemove("work/T"));
  return messages;
}

// Everything in before that is not below prefix.
Snapshot Outside(const Snapshot& before, const std::string& prefix) {
  Snapshot out;
  for (const auto& [path, entry] : before) {
    if (path != prefix && path.rfind(prefix + "/", 0) != 0) out.emplace(path, entry);
  }
  return out;
}

class HostileName : public testing::TestWithParam<NameCase> {};

TEST_P(HostileName, EachEntryIsTakenByItsLiteralName) {
  const NameCase& row = GetParam();
  TempDir root;
  MakeLayout(root, row);
  const Snapshot before = Take(root.Path());
  ExpectRun(RunOfTarget(root), root.Path(), EXIT_DONE, ExpectedMessages(row));
  const Snapshot after = Take(root.Path());
  EXPECT_EQ(Diff(Outside(before, "work/T"), Outside(after, "work/T")), "");
  if (row.removed) {
    EXPECT_FALSE(Exists(root / "work/T"));
    return;
  }
  // The two directories stay as they were, and with them only their ancestors.
  std::set<std::string> left;
  for (const auto& [path, entry] : after) {
    if (path.rfind("work/T", 0) == 0) left.insert(path);
  }
  const std::set<std::string> expected = {"work/T",
                                          "work/T/A",
                                          "work/T/" + row.entry,
                                          "work/T/A/" + row.entry,
                                          "work/T/" + row.entry + "/inside",
                                          "work/T/A/" + row.entry + "/inside"};
  EXPECT_EQ(left, expected);
}

INSTANTIATE_TEST_SUITE_P(HostileNames, HostileName, testing::ValuesIn(NAMES), RowName());

// The length of the command's path of dir: drive, colon, then the Linux path with backslashes.
size_t CommandPathLength(const std::string& dir) { return 2 + dir.size(); }

// T/M/FIT has a path of exactly 255 characters, the longest a slot holds; T/M/FITx one more. A
// path cut to fit would name FIT again.
TEST(HostileNames, PathLongerThanASlotIsRefusedAndNotCut) {
  TempDir root;
  MakeDir(root / "work");
  const std::string t = root / "work/T";
  MakeDir(t);
  MakeFile(t + "/f0");
  const std::string middle = t + "/" + std::string(100, 'm');
  MakeDir(middle);
  MakeFile(middle + "/f0");
  const size_t room = 255 - CommandPathLength(middle) - 1;
  const std::string fit = middle + "/" + std::string(room, 'f');
  ASSERT_EQ(CommandPathLength(fit), 255u);
  MakeDir(fit);
  MakeFile(fit + "/f0");
  MakeDir(fit + "x");
  MakeFile(fit + "x/f0", "beyond the slot");
  const Snapshot over = Take(fit + "x");

  ExpectRun(RunOfTarget(root), root.Path(), EXIT_DONE,
            {TooLong(fit + "x"), CannotRemove(middle), CannotRemove(t)});
  EXPECT_FALSE(Exists(fit));
  EXPECT_EQ(Diff(over, Take(fit + "x")), "");
  EXPECT_FALSE(Exists(t + "/f0"));
  EXPECT_FALSE(Exists(middle + "/f0"));
}

struct ShownCase {
  std::string name;
  std::string entry;  // the file's name
  std::string shown;  // what the screen shows of it
};

const ShownCase SHOWN[] = {
    {"ClearScreen", "\x1b[2J", "?[2J"},
    {"TerminalTitle", "\x1b]0;owned\x07", "?]0;owned?"},
    {"CursorHomeAndColour", "\x1b[H\x1b[1;31mred", "?[H?[1;31mred"},
    {"Newline", "new\nline", "new?line"},
    {"CarriageReturnAndTab", "cr\r\ttab", "cr??tab"},
    {"InvalidUtf8", "\xff\xfe\xc0\xaf", "????"},
    {"C1ControlInUtf8", "\xc2\x9bJ", "??J"},
    {"PrintableUtf8", "\xc3\x9c-ber", "\xc3\x9c-ber"},
    {"RightToLeftOverride", "txt.\xe2\x80\xaegpj", "txt.???gpj"},
    {"RightToLeftIsolate", "\xe2\x81\xa7x\xe2\x81\xa9", "???x???"},
    {"ArabicLetterMark", "a\xd8\x9c", "a??"},
};

// A hostile name reaches the screen in two ways: as a file that stays (an immutable one, read
// by the search) and as the argument of a target that does not exist. Neither may steer the
// terminal or reorder its line: each byte of a control character or of a bidirectional control
// shows as "?", and the banner above is still there.
// Every C1 control character, U+0080 to U+009F, each on its own: its two bytes show as "??".
std::vector<ShownCase> WithEveryC1Control() {
  std::vector<ShownCase> rows(std::begin(SHOWN), std::end(SHOWN));
  for (int code = 0x80; code <= 0x9F; code++) {
    char name[32];
    snprintf(name, sizeof name, "C1ControlU%04X", code);
    const std::string entry = {'c', '\xc2', static_cast<char>(code), '1'};
    rows.push_back({name, entry, "c??1"});
  }
  return rows;
}

class NameOnScreen : public testing::TestWithParam<ShownCase> {};

TEST_P(NameOnScreen, ShowsNoControlBytes) {
  const ShownCase& row = GetParam();
  TempDir root;
  MakeDir(root / "work");
  MakeDir(root / "work/T");
  MakeFile(root / ("work/T/" + row.entry));
  const std::string refused = SetImmutable(root / ("work/T/" + row.entry), true);
  if (!refused.empty()) GTEST_SKIP() << "the file system refuses chattr +i: " << refused;
  Invocation run = RunOfTarget(root);
  const TermRun stays =
      ExpectRun(run, root.Path(), EXIT_DONE, {CannotDelete(row.shown), CannotRemove("work/T")});
  EXPECT_EQ(SetImmutable(root / ("work/T/" + row.entry), false), "");

  run.args = {row.entry};
  const TermRun missing =
      ExpectRun(run, root.Path(), EXIT_NOTFOUND, {NotFound("work/" + row.shown)});
  for (const TermRun* tez : {&stays, &missing}) {
    EXPECT_EQ(tez->screen.Row(0), BANNER) << RunDump(*tez);
    if (row.entry != row.shown) {
      EXPECT_EQ(tez->rawOutput.find(row.entry), std::string::npos) << RunDump(*tez);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HostileNames, NameOnScreen, testing::ValuesIn(WithEveryC1Control()),
                         RowName());

}  // namespace
}  // namespace support
