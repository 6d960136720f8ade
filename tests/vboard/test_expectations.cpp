// Console expectations on lines as they grow and as they end, and the JUnit
// report of what was met, with text XML cannot hold as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expectations.h"
#include "pattern.h"

namespace vboard {
namespace {

// Byte i of a line left USART1 at 100 * (i + 1) cycles.
std::vector<std::uint64_t> times_of(const std::string& line) {
  std::vector<std::uint64_t> t;
  for (std::size_t i = 0; i < line.size(); ++i) t.push_back(100 * (i + 1));
  return t;
}

TEST(Pattern, EndOfAGrowingLineIsNotTheEndOfTheLine) {
  std::string error;
  const auto ends = Pattern::compile("ab$", error);
  ASSERT_TRUE(ends) << error;
  const std::string line = "xab";
  EXPECT_FALSE(ends->search(line, 0, Pattern::End::Growing));
  EXPECT_TRUE(ends->search(line, 0, Pattern::End::Ended));
  // `^` stands at the place the search starts from.
  const auto starts = Pattern::compile("^ab", error);
  EXPECT_TRUE(starts->search(line, 1, Pattern::End::Growing));
  EXPECT_FALSE(starts->search(line, 0, Pattern::End::Growing));
}

TEST(Pattern, EarliestEndIsWhereTheMatchWasComplete) {
  std::string error;
  struct Case {
    const char* pattern;
    std::string line;
    std::size_t from, end;
  };
  const Case cases[] = {
      {"b+", "aabbbc", 0, 3},  // one b is enough
      {"a.*c", "xabcabc", 0, 4},
      {"c", "cxc", 1, 3},   // from the second byte on
      {"x*", "abc", 1, 1},  // an empty match
  };
  for (const Case& c : cases) {
    const auto p = Pattern::compile(c.pattern, error);
    ASSERT_TRUE(p) << error;
    ASSERT_TRUE(p->search(c.line, c.from, Pattern::End::Growing)) << c.pattern;
    EXPECT_EQ(p->earliest_end(c.line, c.from, Pattern::End::Growing), c.end) << c.pattern;
  }
}

TEST(Pattern, BytesAreCharacters) {
  std::string error;
  const auto p = Pattern::compile("^\\xff.\\xfe$", error);
  ASSERT_TRUE(p) << error;
  Pattern::Match m;
  EXPECT_TRUE(p->search(std::string("\xff\x80\xfe"), &m));
  EXPECT_EQ(m.groups.at(0), "\xff\x80\xfe");
  EXPECT_FALSE(Pattern::compile("(?<=a)b", error));
  EXPECT_NE(error.find("invalid"), std::string::npos) << error;
}

TEST(Expectations, AreMetAtTheByteThatCompletesThemWhereverTheSearchLooks) {
  Expectations e;
  ASSERT_EQ(e.add("id: 0x"), "");
  ASSERT_EQ(e.add("[0-9]+$"), "");  // the next, from the end of the first on
  ASSERT_EQ(e.add("^ok"), "");
  // Searched only once the line has grown past the first match: still met
  // at its last byte (the 6th, at 600 cycles), and the second not yet.
  const std::string line = "id: 0x12";
  EXPECT_EQ(e.on_growing(line, times_of(line)), 1U);
  EXPECT_EQ(e.items()[0].at, 600U);
  EXPECT_EQ(e.items()[1].from, 600U);
  // `$` needs the line end.
  EXPECT_EQ(e.on_line(line, times_of(line), 5000), 1U);
  EXPECT_EQ(e.items()[1].at, 5000U);
  // A line that never ends (a prompt) is met as it grows.
  const std::string prompt = "ok> ";
  EXPECT_EQ(e.on_growing(prompt, times_of(prompt)), 1U);
  EXPECT_EQ(e.items()[2].at, 200U);
  EXPECT_TRUE(e.all_met());
}

TEST(Expectations, ALongLineCostsLinearTime) {
  // `^(a|b)*$` backtracks per character in a backtracking engine; here the
  // line of 200 000 characters, searched as it doubles and at its end, is
  // met at its end.
  Expectations e;
  ASSERT_EQ(e.add("^(a|b)*$"), "");
  std::string line;
  std::vector<std::uint64_t> times;
  for (std::size_t i = 0; i < 200000; ++i) {
    line += "ab"[i & 1];
    times.push_back(i);
    if ((line.size() & (line.size() - 1)) == 0) {
      EXPECT_EQ(e.on_growing(line, times), 0U);
    }
  }
  EXPECT_EQ(e.on_line(line, times, 1U << 30), 1U);
}

TEST(Expectations, JunitHoldsOnlyWhatXmlAllows) {
  Expectations e;
  // Met: a line with bytes that are not UTF-8, control characters, and
  // UTF-8 that is (kept as it is).
  ASSERT_EQ(e.add("\xff"), "");
  const std::string line =
      std::string("caf\xc3\xa9 \xff\xfe \x01\x1b[0m \xc0\x80 \xed\xa0\x80 <&>");
  ASSERT_EQ(e.on_line(line, times_of(line), 1000), 1U);
  const std::string xml = e.junit("vboard", 1.0, "run \x02 failed");
  EXPECT_NE(xml.find("name=\"1: /\\xFF/\""), std::string::npos) << xml;
  EXPECT_NE(
      xml.find("caf\xc3\xa9 \\xFF\\xFE \\x01\\x1B[0m \\xC0\\x80 \\xED\\xA0\\x80 &lt;&amp;&gt;"),
      std::string::npos)
      << xml;
  EXPECT_NE(xml.find("message=\"run \\x02 failed\""), std::string::npos) << xml;
  for (const char c : xml) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b >= 0x20 || b == '\n') << static_cast<int>(b);
  }
}

}  // namespace
}  // namespace vboard
