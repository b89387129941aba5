// Runs a fuzz harness once over each file named, or each file in each folder named:
// the kept inputs of a harness replayed by the ordinary test build.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Takes the fuzzing engine's place: main passes each input through replayFile to the linked
// harness and turns the counts of inputs and unreadable files into the exit status.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Weak, so a harness that defines no initializer still links and the address is null.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

int replayFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return 1;
  }
  // The extra parentheses keep this from parsing as a function declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Runs before the loop because it may rewrite argc and argv.
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  int inputs = 0, failures = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "replay: no such input %s\n", argv[i]);
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      failures += replayFile(argv[i]);
      ++inputs;
      continue;
    }
    DIR *d = opendir(argv[i]);
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      // Skips "." and ".." along with hidden files.
      if (e->d_name[0] == '.') continue;
      failures += replayFile(std::string(argv[i]) + "/" + e->d_name);
      ++inputs;
    }
    if (d != nullptr) closedir(d);
  }
  fprintf(stderr, "replay: %d inputs\n", inputs);
  // Zero inputs fails too, so an empty folder cannot pass as a replay.
  return failures == 0 && inputs > 0 ? 0 : 1;
}
