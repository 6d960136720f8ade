// libFuzzer harness: any bytes as a firmware image. The reader either
// refuses them with "<origin>: <fault>" or returns an image the board can
// load as it is: every segment's bytes within its memory size, nothing past
// the end of the address space, no two segments over each other.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_image.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> file(data, data + size);
  std::optional<vboard::ElfImage> image;
  try {
    image = vboard::ElfImage::parse(file, "input.elf");
  } catch (const std::runtime_error& e) {
    check(std::string(e.what()).rfind("input.elf: ", 0) == 0);
    return 0;
  }
  std::vector<const vboard::Segment*> segments;
  for (const vboard::Segment& s : image->segments()) {
    check(s.memory_size != 0 && s.bytes.size() <= s.memory_size);
    check(std::uint64_t{s.address} + s.memory_size <= std::uint64_t{1} << 32);
    segments.push_back(&s);
  }
  check(!segments.empty());
  std::sort(
      segments.begin(), segments.end(),
      [](const vboard::Segment* a, const vboard::Segment* b) { return a->address < b->address; });
  for (std::size_t i = 1; i < segments.size(); ++i)
    check(std::uint64_t{segments[i - 1]->address} + segments[i - 1]->memory_size <=
          segments[i]->address);
  // What the board asks of the symbols.
  for (const vboard::Symbol& s : image->symbols()) {
    check(!s.name.empty() && s.name[0] != '$');
    check(image->find(s.name) != nullptr);
    image->describe(s.value);
    image->describe(s.value + s.size);
  }
  image->describe(image->entry());
  return 0;
}
