// Link probe, never part of the image: a program that allocates. The build
// links it with the image's linker script and expects the link to fail,
// since that script defines no heap.
#include <cstdlib>
#include <new>

int main() {
  void* block = std::malloc(16U);
  int* value = new int(1);
  const int result = block != nullptr && *value == 1 ? 0 : 1;
  delete value;
  std::free(block);
  return result;
}
