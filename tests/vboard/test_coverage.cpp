// Coverage from runs on the board: the lines and conditional branches of a
// small program of known outcome, the demo image's banner and a handler it
// never enters, and coverage leaving the run itself as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "coverage.h"
#include "gdb/board_target.h"
#include "scenario.h"
#include "session.h"

namespace vboard {
namespace {

// One source file's records of an lcov tracefile.
struct SourceRecord {
  std::map<int, int> lines;                          // DA: line, count
  std::map<int, std::vector<std::string>> branches;  // BRDA: line, taken ("-", "0", "1")
  std::map<std::string, int> functions;              // FNDA: name, count
};

std::map<std::string, SourceRecord> parse_lcov(const std::string& text) {
  std::map<std::string, SourceRecord> out;
  std::istringstream in(text);
  std::string line;
  SourceRecord* current = nullptr;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    const std::string key = line.substr(0, colon), value = line.substr(colon + 1);
    if (key == "SF") current = &out[value];
    if (current == nullptr) continue;
    std::vector<std::string> f;
    std::istringstream fields(value);
    for (std::string part; std::getline(fields, part, ',');) f.push_back(part);
    if (key == "DA") current->lines[std::stoi(f[0])] = std::stoi(f[1]);
    if (key == "BRDA") current->branches[std::stoi(f[0])].push_back(f[3]);
    if (key == "FNDA") current->functions[f[1]] = std::stoi(f[0]);
  }
  return out;
}

// The number of the first line of `path` that holds `text`.
int line_of(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(text) != std::string::npos) return n;
  ADD_FAILURE() << text << " not in " << path;
  return 0;
}

std::string program(const char* name) {
  return std::string(VBOARD_TEST_PROGRAMS) + "/" + name + ".elf";
}

CoverageReport run_branches(const char* name) {
  Board board(ElfImage::load(program(name)));
  board.set_coverage(true);
  board.on_enter("done", [](Board& b) { b.request_stop(); });
  EXPECT_EQ(board.run_for(0.01), Board::Stop::Requested);
  return coverage_report(board.image().origin(), board.image(), board.executed());
}

TEST(Coverage, BranchesRecordTakenAndNotTakenAsTheyRan) {
  const CoverageReport report = run_branches("branches");
  ASSERT_TRUE(report.debug_info);
  EXPECT_TRUE(report.note.empty());
  const auto sources = parse_lcov(report.text);
  const std::string source = std::string(VBOARD_TEST_SOURCE_DIR) + "/arm/branches.S";
  ASSERT_EQ(sources.count(source), 1U) << report.text;
  const SourceRecord& s = sources.at(source);
  using Ways = std::vector<std::string>;  // taken, not taken
  const std::vector<std::pair<const char*, Ways>> branches = {
      {"bne loop", {"1", "1"}},   // a countdown: back twice, out once
      {"beq never", {"0", "1"}},  // never taken
      {"cbz r0, always", {"1", "0"}},
      {"bxeq lr", {"1", "0"}},     // a conditional return inside an IT block
      {"bgt unused", {"-", "-"}},  // in a function never called
  };
  for (const auto& [text, ways] : branches) {
    const int line = line_of(source, text);
    ASSERT_EQ(s.branches.count(line), 1U) << text;
    EXPECT_EQ(s.branches.at(line), ways) << text;
  }
  EXPECT_EQ(s.lines.at(line_of(source, "movs r0, #3")), 1);
  EXPECT_EQ(s.lines.at(line_of(source, "nop                          @ never runs")), 0);
  EXPECT_EQ(s.lines.at(line_of(source, "never:  bl unused")), 0);
  EXPECT_EQ(s.functions.at("leaf"), 1);
  EXPECT_EQ(s.functions.at("unused"), 0);
  EXPECT_EQ(s.branches.size(), branches.size());  // no other conditional branch in this file
}

TEST(Coverage, AnImageWithoutDebugInformationIsReportedByFunction) {
  const CoverageReport report = run_branches("branches_nodebug");
  EXPECT_FALSE(report.debug_info);
  EXPECT_NE(report.note.find("no debug information"), std::string::npos) << report.note;
  EXPECT_EQ(report.text.find("SF:"), std::string::npos);
  // name, address, bytes, bytes run, entered
  EXPECT_NE(report.text.find("\nleaf 0x"), std::string::npos) << report.text;
  EXPECT_NE(report.text.find(" 8 6 yes\n"), std::string::npos) << report.text;  // leaf
  EXPECT_NE(report.text.find("\nunused 0x"), std::string::npos);
  EXPECT_NE(report.text.find(" 6 0 no\n"), std::string::npos);  // unused
}

#ifdef KOLVA_FIRMWARE_ELF
std::unique_ptr<Board> demo_board() {
  auto board = std::make_unique<Board>(ElfImage::load(KOLVA_FIRMWARE_ELF));
  Scenario scenario;
  scenario.status = 0x01;
  apply(scenario, *board);
  return board;
}

const std::string kMain = std::string(KOLVA_SOURCE_DIR) + "/Core/Src/main.cpp";
const std::string kHandlers = std::string(KOLVA_SOURCE_DIR) + "/Core/Src/stm32f4xx_it.cpp";
const std::string kDemo = std::string(KOLVA_SOURCE_DIR) + "/kolva/kolva_demo.cpp";

TEST(Coverage, TheBannerIsCountedAndAHandlerNeverEnteredIsNot) {
  auto board = demo_board();
  board->set_coverage(true);
  board->run_for(3.0);
  const auto sources =
      parse_lcov(coverage_report(board->image().origin(), board->image(), board->executed()).text);
  ASSERT_EQ(sources.count(kMain), 1U);
  EXPECT_EQ(sources.at(kMain).lines.at(line_of(kMain, "ptintf_info(kBanner);")), 1);
  const SourceRecord& handlers = sources.at(kHandlers);
  EXPECT_EQ(handlers.functions.at("HardFault_Handler"), 0);
  EXPECT_EQ(handlers.lines.at(line_of(kHandlers, "void HardFault_Handler(void) {") + 1), 0);
  EXPECT_EQ(handlers.functions.at("SysTick_Handler"), 1);
  // key_scan is not in the image (the linker dropped it, the demo never
  // calls it): its lines are no code that could have run.
  const std::string carrier = std::string(KOLVA_SOURCE_DIR) + "/board/tb_board.cpp";
  ASSERT_EQ(sources.count(carrier), 1U);
  EXPECT_EQ(board->image().find("key_scan"), nullptr);
  EXPECT_EQ(sources.at(carrier).lines.count(line_of(carrier, "bool key0_up = released(")), 0U);
}

// Switched on mid-run, coverage counts what runs from then on, blocks that
// already ran included, and not what ran before only.
TEST(Coverage, SwitchedOnMidRunCountsFromThenOn) {
  auto board = demo_board();
  board->set_coverage(false);  // whatever VBOARD_COVERAGE_DIR says
  board->run_for(4.0);         // past the banner, into the first pass
  board->set_coverage(true);
  board->run_for(16.0);
  const auto sources =
      parse_lcov(coverage_report(board->image().origin(), board->image(), board->executed()).text);
  EXPECT_EQ(sources.at(kMain).lines.at(line_of(kMain, "ptintf_info(kBanner);")), 0);
  EXPECT_EQ(sources.at(kHandlers).functions.at("SysTick_Handler"), 1);
  EXPECT_EQ(sources.at(kDemo).lines.at(line_of(kDemo, "ptintf_info(voltage ?")), 1);
}

// Counting takes blocks the slow way, never changes what they do.
TEST(Coverage, LeavesTheRunAsItWas) {
  auto plain = demo_board();
  auto counted = demo_board();
  plain->set_coverage(false);
  counted->set_coverage(true);
  plain->run_for(20.0);
  counted->run_for(20.0);
  EXPECT_EQ(counted->cycles(), plain->cycles());
  EXPECT_EQ(counted->instructions(), plain->instructions());
  EXPECT_EQ(counted->console(), plain->console());
  EXPECT_EQ(counted->total_exceptions(), plain->total_exceptions());
  EXPECT_FALSE(counted->executed().blocks.empty());
  EXPECT_TRUE(plain->executed().blocks.empty());
}

// From the debugger: counted once switched on, written where asked, and
// refused while off.
TEST(Coverage, MonitorCommandWritesWhatRanUnderTheDebugger) {
  Session session(ElfImage::load(KOLVA_FIRMWARE_ELF), Scenario{});
  gdb::BoardTarget target(session.board(), session.world(), cycles_from_seconds(35.0), nullptr,
                          false);
  const std::string file = ::testing::TempDir() + "monitor_coverage.info";
  EXPECT_EQ(target.monitor("coverage off"), "coverage off\n");
  EXPECT_NE(target.monitor("coverage " + file).find("coverage is off"), std::string::npos);
  EXPECT_EQ(target.monitor("coverage on"), "coverage on\n");
  target.add_breakpoint(gdb::Breakpoint::kHardware,
                        *session.board().image().address_of("kolva_get_id") & ~1U);
  ASSERT_EQ(target.resume(gdb::Resume::kContinue, [] { return false; }).kind,
            gdb::Stop::Kind::kBreakpoint);
  EXPECT_EQ(target.monitor("coverage " + file), "coverage written to " + file + "\n");
  std::ifstream in(file);
  std::ostringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  const auto sources = parse_lcov(text);
  ASSERT_EQ(sources.count(kMain), 1U) << text.substr(0, 200);
  EXPECT_EQ(sources.at(kMain).lines.at(line_of(kMain, "ptintf_info(kBanner);")), 1);
  // Stopped at the identifier read: the status report after it has not run.
  EXPECT_EQ(sources.at(kDemo).lines.at(line_of(kDemo, "ptintf_info(voltage ?")), 0);
}
#endif

}  // namespace
}  // namespace vboard
