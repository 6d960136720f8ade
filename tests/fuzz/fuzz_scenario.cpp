// libFuzzer harness: any bytes as a scenario file (--scenario) and as one
// setting (--set). What is accepted is put into a board's models, as the
// tool does before a run; the board never runs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "scenario.h"

namespace {

int g_file = -1;  // an in-memory file the reader opens by name
std::string g_path;
std::unique_ptr<vboard::Board> g_board;

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

// The least image a board takes: a vector table (initial SP, reset entry)
// in flash, in one segment.
vboard::ElfImage vector_table_image() {
  std::vector<std::uint8_t> b(52 + 32 + 8, 0);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), b.begin());
  put16(b, 16, 2);   // ET_EXEC
  put16(b, 18, 40);  // EM_ARM
  put32(b, 20, 1);
  put32(b, 24, 0x08000009);
  put32(b, 28, 52);
  put16(b, 40, 52);
  put16(b, 42, 32);
  put16(b, 44, 1);
  put32(b, 52, 1);  // PT_LOAD
  put32(b, 56, 84);
  put32(b, 60, 0x08000000);
  put32(b, 64, 0x08000000);
  put32(b, 68, 8);
  put32(b, 72, 8);
  put32(b, 84, 0x20001000);
  put32(b, 88, 0x08000009);
  return vboard::ElfImage::parse(b, "vector table");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = ::memfd_create("scenario", 0);
  if (g_file < 0) std::abort();
  g_path = "/proc/self/fd/" + std::to_string(g_file);
  g_board = std::make_unique<vboard::Board>(vector_table_image());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(g_file, 0) != 0 || ::pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();
  vboard::Scenario from_file;
  if (from_file.load(g_path).empty()) vboard::apply(from_file, *g_board);

  vboard::Scenario from_option;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (from_option.set(text).empty()) vboard::apply(from_option, *g_board);
  return 0;
}
