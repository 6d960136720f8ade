#include "gdb/target_description.h"

#include "gdb/debug_target.h"

#include <cstdint>
#include <cstdio>

namespace vboard::gdb {

namespace {

std::string reg(const char* name, unsigned number, unsigned bits, const char* type,
                const char* group = "general") {
  char line[160];
  std::snprintf(line, sizeof line,
                "    <reg name=\"%s\" bitsize=\"%u\" regnum=\"%u\" type=\"%s\" group=\"%s\"/>\n",
                name, bits, number, type, group);
  return line;
}

std::string build_target_xml() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "  <architecture>arm</architecture>\n"
      "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  char name[8];
  for (unsigned r = 0; r < 13; ++r) {
    std::snprintf(name, sizeof name, "r%u", r);
    xml += reg(name, kR0 + r, 32, "uint32");
  }
  xml += reg("sp", kSp, 32, "data_ptr");
  xml += reg("lr", kLr, 32, "uint32");
  xml += reg("pc", kPc, 32, "code_ptr");
  xml += reg("xpsr", kXpsr, 32, "uint32");
  // GDB takes the single-precision view s0-s31 from d0-d15; it rejects a
  // vfp feature that lists s0-s31 instead.
  xml += "  </feature>\n  <feature name=\"org.gnu.gdb.arm.vfp\">\n";
  for (unsigned d = 0; d < 16; ++d) {
    std::snprintf(name, sizeof name, "d%u", d);
    xml += reg(name, kD0 + d, 64, "ieee_double", "float");
  }
  xml += reg("fpscr", kFpscr, 32, "uint32");
  xml += "  </feature>\n  <feature name=\"org.gnu.gdb.arm.m-system\">\n";
  xml += reg("msp", kMsp, 32, "data_ptr");
  xml += reg("psp", kPsp, 32, "data_ptr");
  xml += reg("primask", kPrimask, 32, "uint32");
  xml += reg("basepri", kBasepri, 32, "uint32");
  xml += reg("faultmask", kFaultmask, 32, "uint32");
  xml += reg("control", kControl, 32, "uint32");
  xml += "  </feature>\n</target>\n";
  return xml;
}

std::string region(const char* type, std::uint32_t start, std::uint32_t length) {
  char line[120];
  std::snprintf(line, sizeof line, "  <memory type=\"%s\" start=\"0x%08x\" length=\"0x%x\"/>\n",
                type, start, length);
  return line;
}

// RM0090 flash sectors of one 1 MiB bank: four of 16 KiB, one of 64 KiB,
// seven of 128 KiB.
std::string flash_bank(std::uint32_t start) {
  std::string xml;
  struct Run {
    std::uint32_t sector;
    unsigned count;
  };
  std::uint32_t at = start;
  for (const Run run : {Run{0x4000, 4}, Run{0x10000, 1}, Run{0x20000, 7}}) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "  <memory type=\"flash\" start=\"0x%08x\" length=\"0x%x\">\n"
                  "    <property name=\"blocksize\">0x%x</property>\n  </memory>\n",
                  at, run.sector * run.count, run.sector);
    xml += line;
    at += run.sector * run.count;
  }
  return xml;
}

std::string build_memory_map_xml() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\"\n"
      "  \"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
      "<memory-map>\n";
  for (const std::uint32_t base : {0x00000000U, 0x08000000U}) {  // boot alias, then flash
    xml += flash_bank(base);
    xml += flash_bank(base + 0x100000);
  }
  xml += region("ram", 0x10000000, 0x10000);     // CCM data RAM
  xml += region("ram", 0x20000000, 0x30000);     // SRAM1, SRAM2, SRAM3
  xml += region("ram", 0x22000000, 0x2000000);   // SRAM bit-band alias
  xml += region("ram", 0x40000000, 0x20000000);  // APB, AHB peripherals and bit-band alias
  xml += region("ram", 0xE0000000, 0x20000000);  // system control space and above
  xml += "</memory-map>\n";
  return xml;
}

}  // namespace

const std::string& target_xml() {
  static const std::string xml = build_target_xml();
  return xml;
}

const std::string& memory_map_xml() {
  static const std::string xml = build_memory_map_xml();
  return xml;
}

}  // namespace vboard::gdb
